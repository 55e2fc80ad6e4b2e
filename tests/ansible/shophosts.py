"""Shop PCs for the fleet tests and the rollout benchmark, made on this machine.

Each host is a network namespace of its own with its own sshd (own config, host key, one
authorized key), reached by ssh only through that namespace: the client's ProxyCommand opens
the connection to 127.0.0.1:22 from inside it. The host's sshd runs in a mount namespace where
/usr, /var and /etc are overlays on a private tmpfs and /run is a tmpfs, so a package installed
on one host is installed on that host alone and never on this machine. Each host's printer
emulator listens on 127.0.0.1:2217 inside the namespace: the same address on every host, and
only that host can reach it.

Everything is made under a temporary directory and removed by close(), which stops every
process by its pid (the sshd's pid namespace takes its sessions down with it) and deletes the
namespaces, whatever happened before.
"""
import ctypes
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "netns_relay.py")
PRINTER_ADDRESS = "rfc2217://127.0.0.1:2217"
PRINTER_NICE = -5  # ahead of the tool, ssh and Ansible at 0

# Inside the host's own mount and pid namespaces: private /usr, /var, /etc and /run, then sshd
# as the namespace's first process.
HOST_INIT = r"""
set -e
priv=$1; config=$2
mount -t tmpfs -o mode=0700 atualiza-host "$priv"
for d in usr var etc; do
    mkdir -p "$priv/$d.upper" "$priv/$d.work"
    mount -t overlay "atualiza-$d" -o "lowerdir=/$d,upperdir=$priv/$d.upper,workdir=$priv/$d.work" "/$d"
done
mount -t tmpfs -o mode=0755 atualiza-run /run
mkdir -p /run/sshd /run/lock
# A tool installed on this machine must not make the hosts look prepared.
if dpkg-query -W -f='${Status}' atualiza 2>/dev/null | grep -q 'ok installed'; then
    dpkg --purge atualiza >/dev/null
fi
exec /usr/sbin/sshd -D -e -f "$config"
"""


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Should the test itself be killed, its hosts and printers go with it instead of lingering.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def printer_priority():
    """A printer is a device of its own, not a process beside the tool: it answers as soon as a
    loaded test machine lets it (as root; elsewhere at the test's own priority)."""
    try:
        os.nice(PRINTER_NICE)
    except OSError:
        pass


def _printer_process():
    _die_with_parent()
    printer_priority()


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60, **kwargs)


def make_package(tool, sim, work, suffix=""):
    """A .deb of the build under test: /usr/bin/atualiza and atualiza-sim, versioned as the
    tool says it is (a test build carries ~testimage, as the release packaging does)."""
    # The version line in English, whatever the locale: "test build" is read from it.
    env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES")}
    words = run([tool, "--version"],
                env=dict(env, QT_QPA_PLATFORM="offscreen", LANG="en_US.UTF-8")).stdout
    version = words.split()[1].rstrip(",")
    if "test build" in words:
        version += "~testimage"
    version += suffix
    root = os.path.join(work, f"package-root{suffix}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "bin"))
    for source, name in ((tool, "atualiza"), (sim, "atualiza-sim")):
        target = os.path.join(root, "usr", "bin", name)
        shutil.copy(source, target)
        run(["strip", "--strip-unneeded", target])  # as the release packaging does
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: atualiza\nVersion: {version}\nArchitecture: {arch}\n"
                "Maintainer: Atualiza developers <atualiza@example.org>\n"
                "Section: utils\nPriority: optional\n"
                "Description: Firmware updater for PX410 receipt printers (test build)\n"
                " The build under test, packaged for the fleet tests.\n")
    path = os.path.join(work, f"atualiza_{version}_{arch}.deb")
    run(["dpkg-deb", "-Znone", "--root-owner-group", "-b", root, path])
    shutil.rmtree(root)
    return path, version


class Host:
    def __init__(self, name, netns, home):
        self.name, self.netns, self.home = name, netns, home
        self.sshd = None
        self.sim = None
        self.sim_started = 0.0
        self.sim_dir = None

    def inside(self, *args):
        return ["ip", "netns", "exec", self.netns, *args]

    def sim_report(self):
        """The emulator's report as it stands (rewritten after every frame)."""
        try:
            with open(os.path.join(self.sim_dir, "report.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def frames(self, kind):
        return [fr for fr in self.sim_report().get("frames", []) if fr.get("kind") == kind]

    def image(self):
        path = os.path.join(self.sim_dir, "image.bin")
        return open(path, "rb").read() if os.path.exists(path) else b""

    def run_inside(self, *args):
        """Runs a command on this host as its own sessions see it: its files and network."""
        # The host's mount namespace is the one unshare made: enter it through unshare's pid.
        return subprocess.run(["nsenter", "-t", str(self.sshd.pid), "-m", "-n", *args],
                              capture_output=True, text=True, timeout=30)

    def dpkg_status(self):
        """The package's status as this host's own dpkg database has it ('' when absent)."""
        probe = self.run_inside("dpkg-query", "-W", "-f=${Status} ${Version}", "atualiza")
        return probe.stdout.strip() if probe.returncode == 0 else ""


class ShopHosts:
    """count hosts named shop-1..shop-N; use as a context manager."""

    def __init__(self, count, sim_binary, prefix="atualiza-fleet-"):
        self.sim_binary = sim_binary
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.hosts = []
        tag = f"atz{os.getpid()}"
        try:
            self._keys()
            for n in range(1, count + 1):
                name = f"shop-{n}"
                home = os.path.join(self.work, name)
                os.makedirs(os.path.join(home, "priv"))
                host = Host(name, f"{tag}-{n}", home)
                self.hosts.append(host)
                run(["ip", "netns", "add", host.netns])
                run(host.inside("ip", "link", "set", "lo", "up"))
                self._start_sshd(host)
            self._wait_for_sshd()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _keys(self):
        self.client_key = os.path.join(self.work, "id_ed25519")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "atualiza-fleet-test",
             "-f", self.client_key])
        shutil.copy(self.client_key + ".pub", os.path.join(self.work, "authorized_keys"))

    def _start_sshd(self, host):
        key = os.path.join(host.home, "ssh_host_ed25519_key")
        if not os.path.exists(key):
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        config = os.path.join(host.home, "sshd_config")
        with open(config, "w") as f:
            f.write(f"ListenAddress 127.0.0.1:22\nHostKey {key}\n"
                    f"AuthorizedKeysFile {os.path.join(self.work, 'authorized_keys')}\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "PidFile none\nSubsystem sftp internal-sftp\nMaxStartups 50\n"
                    "MaxSessions 50\nLogLevel ERROR\n")
        log = open(os.path.join(host.home, "sshd.log"), "w")
        host.sshd = subprocess.Popen(
            host.inside("unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                        "sh", "-c", HOST_INIT, "host-init", os.path.join(host.home, "priv"),
                        config),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        log.close()

    def _wait_for_sshd(self, hosts=None):
        deadline = time.monotonic() + 20
        for host in hosts or self.hosts:
            while True:
                probe = subprocess.run(
                    host.inside(sys.executable, "-c",
                                "import socket; socket.create_connection(('127.0.0.1', 22), 1)"),
                    capture_output=True, timeout=10)
                if probe.returncode == 0:
                    break
                if host.sshd.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(host.home, "sshd.log")) as f:
                        raise RuntimeError(f"{host.name}: sshd did not start: {f.read()[-2000:]}")
                time.sleep(0.1)

    def stop_sshd(self, host):
        """Takes the host off the network as its sessions see it: sshd, its sessions and the
        host's own files go (its printer stays). start_sshd brings back a fresh host."""
        self._stop(host.sshd, signal.SIGKILL)
        host.sshd = None

    def start_sshd(self, host):
        self._start_sshd(host)
        self._wait_for_sshd([host])

    def ssh_args(self, host):
        relay = f"ip netns exec {host.netns} {sys.executable} {RELAY} 127.0.0.1 22"
        return (f"-F /dev/null -o ProxyCommand={shlex.quote(relay)} -o UserKnownHostsFile=/dev/null "
                "-o StrictHostKeyChecking=no -o IdentitiesOnly=yes -o LogLevel=ERROR")

    def inventory_line(self, host, **hostvars):
        fields = {"ansible_host": host.name, "ansible_user": "root",
                  "ansible_ssh_private_key_file": self.client_key,
                  "ansible_ssh_common_args": self.ssh_args(host),
                  "ansible_python_interpreter": "/usr/bin/python3"}
        fields.update(hostvars)
        parts = [host.name]
        for key, value in fields.items():
            if isinstance(value, (dict, list, bool, int)):
                value = json.dumps(value)
            parts.append(f"{key}={shlex.quote(str(value))}")
        return " ".join(parts)

    def ansible_env(self, log=None):
        env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_PIPELINING="True", ANSIBLE_FORKS="20",
                   ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3",
                   ANSIBLE_RETRY_FILES_ENABLED="False",
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, "ansible-local"),
                   ANSIBLE_REMOTE_TEMP=os.path.join(self.work, "ansible-remote"),
                   ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.work, "cp"),
                   ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=120s",
                   HOME=os.path.join(self.work, "home"))
        os.makedirs(env["HOME"], exist_ok=True)
        env.pop("DISPLAY", None)
        if log:
            env["ANSIBLE_LOG_PATH"] = log
        return env

    def start_sim(self, host, scenario=None, version=None, tag="sim"):
        """(Re)starts the host's printer: a fresh emulator inside its namespace."""
        self.stop_sim(host)
        out = os.path.join(host.home, f"{tag}-{int(time.monotonic() * 1000)}")
        os.mkdir(out)
        args = [self.sim_binary, "--listen", "127.0.0.1:2217", "--timeout", "900", "--quiet",
                "--image-out", os.path.join(out, "image.bin"),
                "--report", os.path.join(out, "report.json")]
        if version:
            args += ["--version-text", version]
        if scenario:
            path = os.path.join(out, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", path]
        host.sim_started = time.time()
        host.sim = subprocess.Popen(host.inside(*args), stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True,
                                    preexec_fn=_printer_process)
        host.sim_dir = out
        address = host.sim.stdout.readline().strip()
        if address != PRINTER_ADDRESS:
            raise RuntimeError(f"{host.name}: emulator did not start: {address!r}")

    @staticmethod
    def _stop(proc, sig=signal.SIGTERM):
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)

    def stop_sim(self, host):
        self._stop(host.sim)
        if host.sim is not None and host.sim.stdout:
            host.sim.stdout.close()
        host.sim = None

    def close(self):
        cp = os.path.join(self.work, "cp")
        for host in self.hosts:
            self.stop_sim(host)
            # unshare ignores SIGTERM while it waits; its end takes the host's first process,
            # and with it the whole pid namespace (sshd, its sessions, what they started).
            self._stop(host.sshd, signal.SIGKILL)
        # The ssh control masters end with their connections; wait for them, bounded.
        for _ in range(50):
            if not os.path.isdir(cp) or not os.listdir(cp):
                break
            time.sleep(0.1)
        for host in self.hosts:
            subprocess.run(["ip", "netns", "delete", host.netns], capture_output=True, timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


def task_times(log_path):
    """(seconds, task) for each task of an ansible-playbook log, slowest first."""
    starts = []
    with open(log_path) as f:
        for line in f:
            if " | TASK [" in line or " | PLAY RECAP" in line:
                stamp = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
                stamp += int(line[20:23]) / 1000
                starts.append((stamp, line.split(" | ", 1)[1].strip(" *\n")))
    spans = [(round(b[0] - a[0], 2), a[1]) for a, b in zip(starts, starts[1:])]
    return sorted(spans, reverse=True)
