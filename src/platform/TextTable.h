// The tool's own texts: ATUALIZA_TEXT(Name, Portuguese (Brazil), English). Included by
// platform/Texts.h and Texts.cpp only, each with its own ATUALIZA_TEXT. The printer's boxes are
// not here: they are the procedure's fixed texts (update/UpdateProcedure.cpp).
// clang-format off

// ---- A port that would not open: the fix after the system's words ---------------------------
ATUALIZA_TEXT(FixNetworkServer,
    "o servidor serial de rede não responde: verifique o endereço e se ele está em funcionamento",
    "the network serial server does not answer: check its address and that it runs")
ATUALIZA_TEXT(FixJoinDialout,
    "entre no grupo dialout (sudo adduser $USER dialout) e depois saia da sessão e entre de novo",
    "join the dialout group (sudo adduser $USER dialout), then log out and in again")
ATUALIZA_TEXT(FixBusyLinux,
    "outro programa está usando a porta: feche-o, ou pare o ModemManager ou o brltty se eles "
    "tomaram um adaptador USB",
    "another program holds the port: close it, or stop ModemManager or brltty if they grabbed a "
    "USB adapter")
ATUALIZA_TEXT(FixDeviceGone,
    "o dispositivo sumiu: verifique o cabo ou o adaptador USB, ou a configuração ATUALIZA_COMn",
    "the device is gone: check the cable or USB adapter, or the ATUALIZA_COMn setting")
ATUALIZA_TEXT(FixBusyWindows,
    "outro programa está usando a porta (um terminal, o driver da impressora, outra cópia do "
    "atualiza): feche-o e tente de novo",
    "another program holds the port (a terminal, the printer's driver, another copy of "
    "atualiza): close it and try again")
ATUALIZA_TEXT(FixNoSuchPortWindows,
    "porta inexistente: verifique o cabo ou o adaptador USB, o número da porta no Gerenciador de "
    "Dispositivos (Portas COM e LPT) ou a configuração ATUALIZA_COMn",
    "no such port: check the cable or USB adapter, the port's number in the Device Manager "
    "(Portas COM e LPT), or the ATUALIZA_COMn setting")
ATUALIZA_TEXT(FixNotSerialPort,
    "esse nome não é de uma porta serial",
    "that name is not a serial port")

// ---- What a port says when it fails; the system's own words fill {1} or {2} -------------------
ATUALIZA_TEXT(PortCannotOpen, "não foi possível abrir", "cannot open")
ATUALIZA_TEXT(PortCannotTake, "não foi possível tomar o dispositivo", "cannot take the device")
ATUALIZA_TEXT(PortReadingLine, "lendo a configuração da linha", "reading the line settings")
ATUALIZA_TEXT(PortSettingSpeed, "ajustando a velocidade", "setting the speed")
ATUALIZA_TEXT(PortSettingLine, "ajustando a linha", "setting the line")
ATUALIZA_TEXT(PortRaisingLines, "ligando DTR e RTS", "raising DTR and RTS")
ATUALIZA_TEXT(PortSettingTimeouts, "ajustando os tempos de espera", "setting the time-outs")
ATUALIZA_TEXT(PortAskingEvents, "pedindo os eventos de recepção", "asking for receive events")
ATUALIZA_TEXT(PortUnsupportedSpeed,
    "velocidade não suportada: {1} bit/s", "unsupported speed {1} bit/s")
ATUALIZA_TEXT(PortRefusedRaw,
    "o dispositivo recusou 8N1 cru a {1} bit/s", "the device refused raw 8N1 at {1} bit/s")
ATUALIZA_TEXT(PortNotSerialDevice, "não é um dispositivo serial", "not a serial device")
ATUALIZA_TEXT(PortNotSerialDeviceBecause,
    "não é um dispositivo serial: {1}", "not a serial device: {1}")
ATUALIZA_TEXT(PortNoDevice,
    "{1}: nenhum dispositivo (defina ATUALIZA_{1} ou conecte um adaptador serial)",
    "{1}: no device (set ATUALIZA_{1} or attach a serial adapter)")
ATUALIZA_TEXT(PortNoDeviceHere, "nenhum dispositivo para esta porta", "no device for this port")
ATUALIZA_TEXT(PortNotAnAddress,
    "não é um caminho de dispositivo nem um endereço rfc2217://: {1}",
    "not a device path or rfc2217:// address: {1}")
ATUALIZA_TEXT(PortNoneSelected, "nenhuma porta foi escolhida", "no port is selected")
ATUALIZA_TEXT(PortNoneOpen, "nenhuma porta está aberta", "no port is open")
ATUALIZA_TEXT(LockInUse,
    "em uso pelo processo {1} (arquivo de trava {2})", "in use by process {1} (lock file {2})")
ATUALIZA_TEXT(LockStaleByProcess,
    "o processo {1}, que não está mais em execução", "process {1}, which no longer runs")
ATUALIZA_TEXT(LockStaleByNobody,
    "um programa que não escreveu o número do processo", "a program that wrote no process id")
ATUALIZA_TEXT(LockStale,
    "arquivo de trava abandonado {1} deixado por {2}; este usuário não pode removê-lo: sudo rm {1}",
    "stale lock file {1} left by {2}; this user may not remove it: sudo rm {1}")
ATUALIZA_TEXT(LockChanging,
    "o arquivo de trava {1} não para de mudar", "lock file {1} keeps changing")
ATUALIZA_TEXT(LockUnreadable,
    "o arquivo de trava {1} não pode ser lido por este usuário; outro programa pode estar usando a "
    "porta",
    "lock file {1} cannot be read by this user; another program may hold the port")
ATUALIZA_TEXT(LockHeldHere,
    "já aberta neste programa (processo {1})", "already open in this program (process {1})")
ATUALIZA_TEXT(NetNotHostPort,
    "\"{1}\" não é host:porta nem [endereço]:porta", "\"{1}\" is not host:port or [address]:port")
ATUALIZA_TEXT(NetBadPort,
    "\"{1}\": a porta deve ser um número de 1 a 65535",
    "\"{1}\": the port must be a number from 1 to 65535")
ATUALIZA_TEXT(NetLookupNoAnswer,
    "a busca do endereço de \"{1}\" ficou sem resposta por {2}",
    "address lookup of \"{1}\" gave no answer within {2}")
ATUALIZA_TEXT(NetLookupFailed, "falha na busca do endereço: {1}", "address lookup failed: {1}")
ATUALIZA_TEXT(NetLookupFailedCode,
    "falha na busca do nome (erro {1})", "name lookup failed (error {1})")
ATUALIZA_TEXT(NetConnectFailed, "falha ao conectar por TCP: {1}", "TCP connect failed: {1}")
ATUALIZA_TEXT(NetWaitFailed,
    "rfc2217: falha na espera pela rede: {1}", "rfc2217: waiting for the network failed: {1}")
ATUALIZA_TEXT(NetConnectionFailed,
    "rfc2217: a conexão falhou: {1}", "rfc2217: the connection failed: {1}")
ATUALIZA_TEXT(NetServerClosed,
    "rfc2217: o servidor fechou a conexão", "rfc2217: the server closed the connection")
ATUALIZA_TEXT(NetSendFailed, "rfc2217: falha no envio: {1}", "rfc2217: sending failed: {1}")
ATUALIZA_TEXT(NetNotRfc2217,
    "rfc2217: o servidor recusa COM-PORT-OPTION (não é um servidor RFC 2217?)",
    "rfc2217: the server refuses COM-PORT-OPTION (not an RFC 2217 server?)")
ATUALIZA_TEXT(NetSettingsNotTaken,
    "rfc2217: o servidor não recebeu nem a configuração da linha em {1}",
    "rfc2217: the server took not even the line settings within {1}")
ATUALIZA_TEXT(NetWakeFailed,
    "rfc2217: o despertar da porta falhou", "rfc2217: the port's wake-up failed")
ATUALIZA_TEXT(NetOpenCancelled,
    "rfc2217: a abertura foi cancelada", "rfc2217: the open was cancelled")
ATUALIZA_TEXT(NetServerReadsNothing,
    "rfc2217: o servidor continua perguntando, mas não lê nenhuma das respostas",
    "rfc2217: the server keeps asking but reads none of the answers")
ATUALIZA_TEXT(NetTookNoData,
    "rfc2217: a rede não recebeu dados por {1}", "rfc2217: the network took no data for {1}")
ATUALIZA_TEXT(WsaErrorNumber, "{1} (erro WSA {2})", "{1} (WSA error {2})")
ATUALIZA_TEXT(WindowsErrorNumber, "erro do Windows {1}", "Windows error {1}")
ATUALIZA_TEXT(WindowsErrorNoText, "erro", "error")

// ---- Files the tool is given: the trace ---------------------------------------------------------
ATUALIZA_TEXT(FileIsSymlink, "{1}: é um link simbólico", "{1}: is a symbolic link")
ATUALIZA_TEXT(FileNotRegular,
    "{1}: não é um arquivo comum ({2})", "{1}: not a regular file ({2})")
ATUALIZA_TEXT(FileKindFifo, "um FIFO", "a FIFO")
ATUALIZA_TEXT(FileKindDevice, "um dispositivo", "a device")
ATUALIZA_TEXT(FileKindSocket, "um socket", "a socket")
ATUALIZA_TEXT(FileKindFolder, "uma pasta", "a folder")
ATUALIZA_TEXT(FileKindUnknown, "de um tipo desconhecido", "of an unknown kind")
ATUALIZA_TEXT(FileKindDeviceOrPipe, "um dispositivo ou um pipe", "a device or a pipe")
ATUALIZA_TEXT(FileIsReparsePoint,
    "{1}: é um link simbólico ou outro ponto de nova análise",
    "{1}: is a symbolic link or another reparse point")
ATUALIZA_TEXT(FileNoDescriptor,
    "{1}: nenhum descritor para o arquivo", "{1}: no descriptor for the file")

// ---- Stops refused once the printer may be switched (said from a signal handler: no parts) ----
ATUALIZA_TEXT(StopRefused,
    "\natualiza: a transferência não pode ser interrompida; aguarde o fim.\n",
    "\natualiza: the transfer cannot be interrupted; wait for it to end.\n")

// ---- The update's hold on sleep and shutdown --------------------------------------------------
ATUALIZA_TEXT(InhibitFailed,
    "atualiza: não foi possível pedir ao sistema que adie a suspensão e o desligamento durante a "
    "atualização ({1}); a atualização continua",
    "atualiza: could not ask the system to hold off sleep and shutdown during the update ({1}); "
    "the update goes on")
ATUALIZA_TEXT(InhibitNoDetail, "sem detalhe", "no detail")
ATUALIZA_TEXT(InhibitLogindSaid,
    "logind no barramento do sistema: {1}", "logind on the system bus: {1}")
ATUALIZA_TEXT(InhibitNoDescriptor,
    "a resposta do logind não traz o descritor da trava",
    "logind's answer holds no lock descriptor")
ATUALIZA_TEXT(InhibitKeepDescriptor,
    "não foi possível guardar o descritor da trava", "could not keep the lock descriptor")
ATUALIZA_TEXT(InhibitOnlyUnix,
    "DBUS_SYSTEM_BUS_ADDRESS: só endereços unix: são usados (veio {1})",
    "DBUS_SYSTEM_BUS_ADDRESS: only unix: addresses are used (got {1})")
ATUALIZA_TEXT(InhibitNoBus, "nenhum barramento do sistema em {1}", "no system bus at {1}")
ATUALIZA_TEXT(InhibitBuildRequest,
    "não foi possível montar o pedido ao logind", "could not build the request to logind")
ATUALIZA_TEXT(InhibitSendRequest,
    "não foi possível enviar o pedido ao logind", "could not send the request to logind")
ATUALIZA_TEXT(InhibitBusFailed,
    "a conexão com o barramento do sistema falhou", "the system bus connection failed")
ATUALIZA_TEXT(InhibitNoAnswer,
    "nenhuma resposta no barramento do sistema em {1} ms",
    "no answer on the system bus within {1} ms")
ATUALIZA_TEXT(InhibitNoThread, "nenhuma thread para a trava", "no thread for the lock")
ATUALIZA_TEXT(InhibitExecutionState,
    "SetThreadExecutionState falhou ({1})", "SetThreadExecutionState failed ({1})")

// ---- The command line's words -------------------------------------------------------------------
ATUALIZA_TEXT(UsageNoCommand, "nenhum comando: probe ou update", "no command: probe or update")
ATUALIZA_TEXT(UsageCommandFirst,
    "o comando vem primeiro: {1} probe|update [opções]",
    "the command comes first: {1} probe|update [options]")
ATUALIZA_TEXT(UsageUnknownCommand,
    "comando desconhecido '{1}': probe ou update", "unknown command '{1}': probe or update")
ATUALIZA_TEXT(UsagePortNeedsValue,
    "{1} precisa de uma porta: COM1..COM8, um caminho de dispositivo ou rfc2217://host:porta",
    "{1} needs a port: COM1..COM8, a device path or rfc2217://host:port")
ATUALIZA_TEXT(UsageNeedsSeconds,
    "{1} precisa de um número de segundos", "{1} needs a number of seconds")
ATUALIZA_TEXT(UsageTraceNeedsFile,
    "--trace precisa de um arquivo (./-nome para um que comece com -)",
    "--trace needs a file (./-name for one that starts with -)")
ATUALIZA_TEXT(UsageUnknownOption, "opção desconhecida '{1}'", "unknown option '{1}'")
ATUALIZA_TEXT(UsageAllOrPort, "--all ou --port, não os dois", "--all or --port, not both")
ATUALIZA_TEXT(UsagePortRequired,
    "--port é obrigatório (ou --all)", "--port is required (or --all)")
ATUALIZA_TEXT(UsagePortTwice, "--port {1} foi dado duas vezes", "--port {1} is given twice")
ATUALIZA_TEXT(UsageManyNeedYes,
    "várias impressoras de uma vez precisam de --yes", "several printers at once need --yes")
ATUALIZA_TEXT(UsageYesIsUpdates,
    "--yes e --reinstall são opções do update", "--yes and --reinstall belong to update")
ATUALIZA_TEXT(UsageSeeHelp,
    "({1} --help lista as opções)", "({1} --help lists the options)")
ATUALIZA_TEXT(Usage,
R"(Uso: {1}{2} probe  --port P [--wait S] [--deadline S] [--json] [--trace ARQUIVO]
     {2} update --port P [--yes] [--reinstall] [--wait S] [--deadline S] [--json]
     {3}        [--trace ARQUIVO]
     {2} --help | --version
)",
R"(Usage: {1}{2} probe  --port P [--wait S] [--deadline S] [--json] [--trace FILE]
       {2} update --port P [--yes] [--reinstall] [--wait S] [--deadline S] [--json]
       {3}        [--trace FILE]
       {2} --help | --version
)")
ATUALIZA_TEXT(UsageWindow,
    "atualiza                      a janela (e as opções do Qt, como -platform xcb)\n     ",
    "atualiza                      the window (Qt's own options such as -platform xcb too)\n"
    "       ")
ATUALIZA_TEXT(HelpCommandsWindow,
R"(probe    procura a impressora na porta P como a janela faz (pulso de RTS, espera o CTS, dois
         comandos de identificação, consulta da versão; até seis tentativas) e mostra a
         versão, a identidade e a velocidade de transferência que ela pede.
update   identifica a impressora do mesmo modo e depois atualiza o firmware. Cada pergunta e
         mensagem da janela vira uma linha, precedida do seu título.
)",
R"(probe    finds the printer on port P as the window does (RTS pulse, waits for CTS, two
         identify commands, version query; up to six attempts) and prints its version,
         identity and the transfer speed it asks for.
update   identifies the printer the same way, then updates its firmware. Every question and
         message of the window becomes a line, prefixed with its caption.
)")
ATUALIZA_TEXT(HelpCommandsAlone,
R"(probe    procura a impressora na porta P (pulso de RTS, espera o CTS, dois comandos de
         identificação, consulta da versão; até seis tentativas) e mostra a versão, a
         identidade e a velocidade de transferência que ela pede.
update   identifica a impressora do mesmo modo e depois atualiza o firmware. Cada pergunta e
         mensagem vira uma linha, precedida do seu título.
)",
R"(probe    finds the printer on port P (RTS pulse, waits for CTS, two identify commands,
         version query; up to six attempts) and prints its version, identity and the
         transfer speed it asks for.
update   identifies the printer the same way, then updates its firmware. Every question and
         message becomes a line, prefixed with its caption.
)")
ATUALIZA_TEXT(HelpOptions,
R"(      --all        COM1..COM8 de uma vez em vez de --port, um processo por porta (update:
                   onde uma impressora suportada responde); --port também pode ser repetido
      --wait S     desiste quando o CTS fica desligado por esses segundos (padrão 10): a
                   impressora parece estar desligada ou desconectada
      --deadline S desiste quando a atualização não foi confirmada esses segundos após o
                   início (resultado stopped, saída 4, nada enviado que mude o modo da
                   impressora); nunca depois de confirmada. 0, o padrão: sem prazo
  -y, --yes        responde sim a "Confirma atualização?"; sem terminal a atualização é
                   recusada se esta opção não for dada
      --reinstall  atualiza também uma impressora que já tem esta versão (com --yes, ou
                   perguntado num terminal); sem ela essa impressora fica como está, saída 0
      --json       um objeto JSON por linha na saída padrão (eventos detected, box,
                   progress, result); nada é perguntado
      --trace ARQUIVO
                   cada quadro enviado e cada resposta recebida, com os tempos, para o
                   suporte
  -h, --help       este texto
      --version    a versão do programa e a do firmware que ele carrega, numa linha

Códigos de saída:
  0  atualizada; já atualizada (sem reinstalar); probe: uma impressora suportada respondeu
  1  falha do próprio programa, ou sua saída não pôde ser escrita; várias impressoras: um
     processo de porta caiu antes da confirmação
  2  a linha de comando está errada
  3  nenhuma impressora suportada respondeu, ou a porta não pode ser aberta
  4  recusada: versão abaixo de 02.10.00, confirmação negada, ou uma versão de teste;
     parada antes da confirmação (--deadline passou, saída padrão fechada; várias
     impressoras: uma parada)
  5  "Tente novamente!": a impressora não respondeu a uma consulta ou ao comando de modo de
     atualização (depois deste ela pode estar em modo de atualização: desligue-a e ligue-a)
  6  a transferência falhou ("Erro ao transferir arquivo [n]."; n no resultado JSON), ou a
     porta não pôde ser reaberta na velocidade de transferência; várias impressoras: um
     processo de porta caiu depois da confirmação
)",
R"(      --all        COM1..COM8 at once instead of --port, one worker process per port
                   (update: where a supported printer answers); --port may also be repeated
      --wait S     give up when CTS stays off this many seconds (default 10): the printer
                   seems to be off or unplugged
      --deadline S give up when the update is not confirmed this many seconds after the
                   start (outcome stopped, exit 4, nothing sent to switch the printer);
                   never once it is confirmed. 0, the default: no deadline
  -y, --yes        answer "Confirma atualização?" with yes; without a terminal the update
                   is declined unless this is given
      --reinstall  also update a printer that already has this version (with --yes, or
                   asked on a terminal); without it such a printer is left alone, exit 0
      --json       one JSON object per line on stdout (events detected, box, progress,
                   result); nothing is asked
      --trace FILE every frame sent and reply received, with times, for support
  -h, --help       this text
      --version    the tool's version and the firmware version it carries, one line

Exit codes:
  0  updated; already current (not reinstalled); probe: a supported printer answered
  1  the tool itself failed, or its output could not be written; several printers: a
     worker crashed before its confirmation
  2  the command line is wrong
  3  no supported printer answered, or the port cannot be opened
  4  refused: version below 02.10.00, the confirmation declined, or a test build;
     stopped before the confirmation (--deadline passed, stdout closed; several
     printers: a stop)
  5  "Tente novamente!": the printer did not answer a query or the update-mode command
     (after the latter it may be in its update mode: switch it off and on)
  6  the transfer failed ("Erro ao transferir arquivo [n]."; n in the JSON result), or the
     port could not be reopened at the transfer speed; several printers: a worker died
     after its confirmation
)")
ATUALIZA_TEXT(HelpTraceWindow,
    "\nA janela escreve o mesmo trace de --trace quando ATUALIZA_TRACE=ARQUIVO está definido.\n",
    "\nThe window writes the same trace as --trace when ATUALIZA_TRACE=FILE is set.\n")
ATUALIZA_TEXT(HelpPortFormsLinux,
    "COM1..COM8 (resolvidas como a janela faz: ATUALIZA_COMn, depois os\n"
    "dispositivos seriais desta máquina), um caminho de dispositivo\n"
    "(/dev/ttyUSB0) ou rfc2217://host:porta (um servidor serial de rede,\n"
    "como o ser2net)",
    "COM1..COM8 (resolved as the window does: ATUALIZA_COMn, then the serial\n"
    "devices of this machine), a device path (/dev/ttyUSB0), or\n"
    "rfc2217://host:port (a network serial server such as ser2net)")
ATUALIZA_TEXT(HelpPortFormsWindows,
    "COM1..COM8 (ou ATUALIZA_COMn, quando definida), qualquer outra porta\n"
    "COM (COM12, \\\\.\\COM12) ou rfc2217://host:porta (um servidor serial de\n"
    "rede, como o ser2net)",
    "COM1..COM8 (ATUALIZA_COMn instead, when set), any other COM port\n"
    "(COM12, \\\\.\\COM12), or rfc2217://host:port (a network serial server\n"
    "such as ser2net)")
ATUALIZA_TEXT(VersionLine, "atualiza {1}, firmware {2}", "atualiza {1}, firmware {2}")
ATUALIZA_TEXT(VersionTestBuild,
    ", versão de teste (só para o emulador)", ", test build (emulator only)")

// ---- One printer's run ----------------------------------------------------------------------
ATUALIZA_TEXT(RunLooking, "procurando a impressora em {1}...", "looking for the printer on {1}...")
ATUALIZA_TEXT(RunFound,
    "{1}: impressora encontrada, versão {2}, identidade {3}",
    "{1}: printer found, version {2}, identity {3}")
ATUALIZA_TEXT(RunSpeed, ", velocidade {1} bit/s", ", speed {1} bit/s")
ATUALIZA_TEXT(RunCtsOff,
    "a impressora parece estar desligada ou desconectada (CTS desligado)",
    "the printer seems to be off or unplugged (CTS off)")
ATUALIZA_TEXT(RunNoAnswer,
    "nenhuma impressora suportada respondeu", "no supported printer answered")
ATUALIZA_TEXT(RunDeadlinePassed,
    "--deadline: não confirmado em {1} s", "--deadline: not confirmed within {1} s")
ATUALIZA_TEXT(RunReaderGone, "stdout: o leitor foi embora", "stdout: the reader went away")
ATUALIZA_TEXT(RunNeedsYes,
    "sem terminal, a confirmação precisa de --yes",
    "without a terminal, the confirmation needs --yes")
ATUALIZA_TEXT(RunOutOfMemory, "memória insuficiente", "out of memory")
ATUALIZA_TEXT(RunInternalError, "erro interno", "internal error")
ATUALIZA_TEXT(RunUpdateFailed,
    "atualiza: a atualização falhou: {1}", "atualiza: the update failed: {1}")
ATUALIZA_TEXT(RunTraceIncomplete,
    "--trace {1}: o arquivo de trace está incompleto", "--trace {1}: the trace is incomplete")
ATUALIZA_TEXT(RunOutputIncomplete,
    "stdout: {1}: a saída está incompleta", "stdout: {1}: the output is incomplete")
ATUALIZA_TEXT(WindowTraceIncomplete,
    "atualiza: ATUALIZA_TRACE {1}: o arquivo de trace está incompleto",
    "atualiza: ATUALIZA_TRACE {1}: the trace is incomplete")
ATUALIZA_TEXT(WindowLineJobFailed,
    "atualiza: a tarefa da linha falhou", "atualiza: the line's job failed")
ATUALIZA_TEXT(AnswerYes, "sim", "yes")
ATUALIZA_TEXT(AnswerNo, "não", "no")
ATUALIZA_TEXT(AskYesNo, " [s/n] ", " [y/n] ")
ATUALIZA_TEXT(AskYesNoDefaultNo, " [s/N] ", " [y/N] ")
ATUALIZA_TEXT(AskAgain, "responda s ou n: ", "answer y or n: ")
ATUALIZA_TEXT(RunWaiting,
    "Aguarde... (a impressora reinicia em modo de atualização)",
    "Please wait... (the printer restarts in update mode)")
ATUALIZA_TEXT(ProgressBar,
    "{1}/{2} blocos  {3} decorrido  {4} restante ", "{1}/{2} blocks  {3} elapsed  {4} left ")
ATUALIZA_TEXT(ProgressLine,
    "progresso: {1}% ({2}/{3} blocos)", "progress: {1}% ({2}/{3} blocks)")
ATUALIZA_TEXT(ResultLine, "resultado: {1} (saída {2}, {3} s)", "result: {1} (exit {2}, {3} s)")
ATUALIZA_TEXT(ResultErrorCode, ", erro [{1}]", ", error [{1}]")
ATUALIZA_TEXT(ResultMaybeUpdateMode,
    "; a impressora pode estar em modo de atualização: desligue-a e ligue-a",
    "; the printer may be in update mode: switch it off and on")
ATUALIZA_TEXT(ResultInUpdateMode,
    "; a impressora está em modo de atualização: desligue-a e ligue-a",
    "; the printer is in update mode: switch it off and on")

// ---- Many printers: the board, the workers and the summary -----------------------------------
ATUALIZA_TEXT(BoardFoundState, "encontrada", "found")
ATUALIZA_TEXT(BoardFound, "impressora encontrada, versão {1}", "printer found, version {1}")
ATUALIZA_TEXT(BoardUpdatingState, "atualizando", "updating")
ATUALIZA_TEXT(BoardResult, "resultado: {1}", "result: {1}")
ATUALIZA_TEXT(SummaryPort, "porta", "port")
ATUALIZA_TEXT(SummaryVersionBefore, "versão antes", "version before")
ATUALIZA_TEXT(SummaryOutcome, "resultado", "outcome")
ATUALIZA_TEXT(SummaryTime, "tempo", "time")
ATUALIZA_TEXT(WorkerCrashed, "crashed ({1})", "crashed ({1})")
ATUALIZA_TEXT(WorkerNoResult, "sem resultado (saída {1})", "no result (exit {1})")
ATUALIZA_TEXT(WorkerCrashedAfter,
    "crashed (saída {1} após {2})", "crashed (exit {1} after {2})")
ATUALIZA_TEXT(WorkerSignal, "sinal {1}", "signal {1}")
ATUALIZA_TEXT(WorkerEndUnsaid, "um fim que o Windows não informou", "an end Windows did not say")
ATUALIZA_TEXT(WorkerNotStarted, "não iniciado: {1}", "not started: {1}")
ATUALIZA_TEXT(WorkerTooMany, "não iniciado: portas demais", "not started: too many ports")
ATUALIZA_TEXT(WorkerStopFirst, "uma parada veio antes", "a stop came first")
ATUALIZA_TEXT(WorkerOwnPath,
    "o caminho do próprio programa: {1}", "the program's own path: {1}")
ATUALIZA_TEXT(WorkerOwnFile, "o arquivo do próprio programa: {1}", "the program's own file: {1}")
ATUALIZA_TEXT(FleetCannotStart,
    "atualiza: não é possível iniciar um processo por porta: {1}; dê um --port por comando",
    "atualiza: cannot start a worker per port: {1}; give one --port per command")
ATUALIZA_TEXT(FleetNoneFound,
    "nenhuma impressora suportada encontrada em COM1..COM8",
    "no supported printer found on COM1..COM8")

// clang-format on
