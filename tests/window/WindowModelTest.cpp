// The window's logic with no toolkit: a view that records what it was told stands in for the
// face. Start-up, the lamp and label on detection's reports, the button, a port change giving
// way to a later one, what a close does at each moment, the update's boxes with their answers
// and the lock, and the exit hold. Real line keeper and update threads: under TSan too.
#include "window/WindowModel.h"
#include "firmware/FirmwareImage.h"
#include "platform/MessageFlags.h"
#include "update/ExitCodes.h"
#include "window/WindowView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const char* ControlName(WindowControl control) {
    switch (control) {
    case WindowControl::btEnviar:
        return "btEnviar";
    case WindowControl::ProgressBar:
        return "ProgressBar";
    case WindowControl::cbPorta:
        return "cbPorta";
    case WindowControl::cbSpeedPC:
        return "cbSpeedPC";
    case WindowControl::lbVersion:
        return "lbVersion";
    case WindowControl::StaticText1:
        return "StaticText1";
    case WindowControl::lbMain:
        return "lbMain";
    case WindowControl::lbRelease:
        return "lbRelease";
    case WindowControl::lbAguarde:
        return "lbAguarde";
    }
    return "?";
}

struct Box {
    std::string text, caption;
    unsigned flags;
};

// What a face was told.
struct Seen {
    LampPicture lamp = LampPicture::Grey;
    bool lampShown = true;
    bool timerRunning = false;
    int timerStarts = 0;
    std::map<WindowControl, std::string> texts;
    std::map<WindowControl, TextColour> colours;
    std::map<WindowControl, bool> enabled;
    std::map<WindowControl, std::vector<std::string>> lists;
    std::map<WindowControl, int> shownItem;
    std::vector<Box> boxes;
    std::vector<std::string> updateLog; // the update's calls, in order
    bool inputLocked = false;
    bool closable = true;
    bool hidden = false;
    std::vector<int> quits;
    // Answers a box; by default OK, or No to a question.
    std::function<int(const Box&)> answer;
};

// A face that keeps what it was told. Posted calls wait in a queue until the test runs them, as
// a face's event loop would, on the test's thread.
class RecordingView final : public WindowView, public Seen {
public:
    void Forget() { static_cast<Seen&>(*this) = Seen(); }

    void PaintLamp(LampPicture picture) override { lamp = picture; }
    void ShowLamp(bool shown) override { lampShown = shown; }
    void SetText(WindowControl control, const std::string& text) override { texts[control] = text; }
    void SetTextColour(WindowControl control, TextColour colour) override {
        colours[control] = colour;
    }
    void Enable(WindowControl control, bool on) override {
        enabled[control] = on;
        if (control != WindowControl::btEnviar || !on)
            updateLog.push_back(std::string("enable ") + ControlName(control) + " " +
                                (on ? "1" : "0"));
    }
    void FillList(WindowControl list, const std::vector<std::string>& items, int shown) override {
        lists[list] = items;
        shownItem[list] = shown;
    }
    std::string Chosen(WindowControl list) const override {
        const auto items = lists.find(list);
        const auto shown = shownItem.find(list);
        if (items == lists.end() || shown == shownItem.end() || shown->second < 0 ||
            shown->second >= static_cast<int>(items->second.size()))
            return {};
        return items->second[static_cast<std::size_t>(shown->second)];
    }
    int ShowBox(const std::string& text, const std::string& caption, unsigned flags) override {
        boxes.push_back({text, caption, flags});
        updateLog.push_back("box " + caption + ": " + text);
        if (answer)
            return answer(boxes.back());
        return (flags & platform::MB_YESNO) ? platform::IDNO : platform::IDOK;
    }
    void ShowBusy(BusyIndicator indicator) override {
        updateLog.push_back(indicator == BusyIndicator::None      ? "busy none"
                            : indicator == BusyIndicator::Waiting ? "busy Aguarde"
                                                                  : "busy progress");
    }
    void SetProgress(std::uint32_t done, std::uint32_t total) override {
        updateLog.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    void LockInput(bool locked) override {
        inputLocked = locked;
        updateLog.push_back(locked ? "input locked" : "input unlocked");
    }
    void SetClosable(bool on) override {
        closable = on;
        updateLog.push_back(on ? "closable" : "not closable");
    }
    void HoldShutdown(bool held) override {
        updateLog.push_back(held ? "shutdown held" : "shutdown released");
    }
    void Repaint() override {}
    void HideWindow() override { hidden = true; }
    void StartStatusTimer(std::chrono::milliseconds interval) override {
        EXPECT_EQ(interval, 500ms);
        timerRunning = true;
        ++timerStarts;
    }
    void StopStatusTimer() override { timerRunning = false; }
    void Post(std::function<void()> call) override {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(call));
        }
        m_changed.notify_all();
    }
    void Quit(int exitCode) override { quits.push_back(exitCode); }

    // Runs the posted calls, as the face's loop would, until `done` or `limit`.
    template <class Pred> bool RunUntil(Pred done, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> call;
            {
                std::unique_lock lock(m_mutex);
                if (!m_changed.wait_until(lock, end, [&] { return !m_posted.empty(); }))
                    return done();
                call = std::move(m_posted.front());
                m_posted.pop_front();
            }
            call();
        }
        return true;
    }
    // Runs what is posted until nothing comes for `quiet`.
    void RunPending(std::chrono::milliseconds quiet = 100ms) {
        for (int i = 0; i < 1000; ++i) {
            std::function<void()> call;
            {
                std::unique_lock lock(m_mutex);
                if (!m_changed.wait_for(lock, quiet, [&] { return !m_posted.empty(); }))
                    return;
                call = std::move(m_posted.front());
                m_posted.pop_front();
            }
            call();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
};

// No port at all: every COMn leads nowhere, so nothing here opens a device. An empty value on
// Linux. Windows' C runtime cannot hold an empty value (putenv takes the variable away, and the
// prefix's COM ports are other tests' ptys while they run), so there each leads to a COM port
// the test prefix disables.
void NoPorts() {
#ifdef _WIN32
    constexpr const char* kNowhere = "\\\\.\\COM255";
#else
    constexpr const char* kNowhere = "";
#endif
    static char names[8][48];
    for (int n = 1; n <= 8; ++n) {
        std::snprintf(names[n - 1], sizeof names[n - 1], "ATUALIZA_COM%d=%s", n, kNowhere);
        ::putenv(names[n - 1]); // keeps the text: it lives as long as the process
    }
}

UpdateMessage Message(UpdateBox box, std::string text, std::string caption, unsigned flags) {
    UpdateMessage message{box, std::move(text), std::move(caption), flags};
    return message;
}

DetectionEvent Found(const char* version) {
    DetectionEvent event{DetectionEvent::Kind::Found};
    for (std::size_t i = 0; version[i] && i < event.version.size(); ++i)
        event.version[i] = static_cast<std::uint8_t>(version[i]);
    return event;
}

class WindowModelTest : public ::testing::Test {
public: // the tables' steps act on the fixture
    void SetUp() override { NoPorts(); }
    void TearDown() override {
        if (model) {
            model->FormDestroy();
            EXPECT_FALSE(model->PortOpen());
            EXPECT_FALSE(model->DetectionRunning());
        }
        model.reset();
    }
    // The model as started, its start-up survey done and detection stopped, so that only the
    // test's reports reach it.
    void Start() {
        model = std::make_unique<WindowModel>(view, nullptr);
        ASSERT_TRUE(view.RunUntil([&] { return !model->LineBusy(); })) << "start-up never ended";
        model->StopDetection();
        view.RunPending(); // detection's last reports
    }
    void ChooseSpeed(const std::string& speed) {
        const auto& speeds = view.lists[WindowControl::cbSpeedPC];
        view.shownItem[WindowControl::cbSpeedPC] =
            static_cast<int>(std::find(speeds.begin(), speeds.end(), speed) - speeds.begin());
    }
    void ChoosePort(const std::string& port) {
        view.lists[WindowControl::cbPorta] = {port};
        view.shownItem[WindowControl::cbPorta] = 0;
    }

    RecordingView view;
    std::unique_ptr<WindowModel> model;
};

// The start-up box for ports that refuse access says what a refused open means where it runs:
// no permission on Linux (the dialout group); on Windows, another program holding the port.
TEST(WindowModelTexts, TheAccessBoxSaysWhatARefusedPortMeansOnThisSystem) {
#ifdef _WIN32
    const std::string means = "A porta serial está em uso por outro programa:\r\n";
    const std::string fix = "Feche o programa que a está usando";
    const std::string never = "dialout";
#else
    const std::string means = "Sem permissão para abrir a porta serial:\r\n";
    const std::string fix = "(sudo adduser $USER dialout)";
    const std::string never = "outro programa";
#endif
    const std::string text = PermissionAdviceLines({"DEV1 (COM1)", "DEV2 (COM2)"});
    EXPECT_EQ(text.rfind(means + "DEV1 (COM1)\r\nDEV2 (COM2)\r\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(fix), std::string::npos) << text;
    EXPECT_EQ(text.find(never), std::string::npos) << text;
}

TEST_F(WindowModelTest, StartUpWritesTheTextsFillsTheListsAndKeepsTheButtonOffUntilSettled) {
    model = std::make_unique<WindowModel>(view, nullptr);
    // Before the line keeper has answered: the window is up and the line busy.
    EXPECT_TRUE(model->LineBusy());
    EXPECT_EQ(view.texts[WindowControl::lbMain], BannerLines());
    EXPECT_EQ(view.texts[WindowControl::StaticText1], WarningLines());
    EXPECT_EQ(view.texts[WindowControl::lbRelease],
              FirmwareIsPlaceholder ? "IMAGEM DE TESTE" : "VERSÃO FINAL");
    EXPECT_EQ(view.texts[WindowControl::lbVersion], "");
    EXPECT_EQ(view.lists[WindowControl::cbSpeedPC],
              (std::vector<std::string>{"1200", "2400", "4800", "9600", "19200", "38400", "57600",
                                        "115200", "230400"}));
    EXPECT_EQ(view.Chosen(WindowControl::cbSpeedPC), "9600");
    EXPECT_TRUE(view.lists[WindowControl::cbPorta].empty());
    EXPECT_EQ(view.lamp, LampPicture::Grey);
    EXPECT_TRUE(view.timerRunning);
    EXPECT_FALSE(view.enabled[WindowControl::btEnviar]);
    model->btEnviarClick(); // the line is not the button's yet
    EXPECT_FALSE(model->UpdateRunning());
    EXPECT_FALSE(view.inputLocked);

    model->FormShow();
    for (WindowControl banner : {WindowControl::lbMain, WindowControl::lbRelease}) {
        const TextColour blue = view.colours[banner];
        EXPECT_EQ((std::vector<int>{blue.red, blue.green, blue.blue}),
                  (std::vector<int>{32, 112, 255}));
    }

    ASSERT_TRUE(view.RunUntil([&] { return !model->LineBusy(); }));
    EXPECT_EQ(view.Chosen(WindowControl::cbPorta), "");
    // No port at all is said by the lamp (detection finds no CTS), never by a box.
    ASSERT_TRUE(view.RunUntil([&] { return view.lamp == LampPicture::Red; }));
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_FALSE(view.enabled[WindowControl::btEnviar]);
}

TEST_F(WindowModelTest, LampLabelButtonAndTimerFollowDetectionAndTheTicks) {
    ASSERT_NO_FATAL_FAILURE(Start());
    using Kind = DetectionEvent::Kind;
    struct Step {
        const char* what;
        std::optional<DetectionEvent> report; // none: a tick of the status timer
        LampPicture lamp;
        bool shown;
        const char* version;
        bool button;
        bool timer;
        int timerStarts; // starts of the timer this step made
    };
    const Step steps[] = {
        {"no CTS", DetectionEvent{Kind::CtsOff}, LampPicture::Red, true, "", false, true, 0},
        {"tick hides", std::nullopt, LampPicture::Red, false, "", false, true, 0},
        {"settling while hidden", DetectionEvent{Kind::Settling}, LampPicture::Yellow, false, "",
         false, true, 0},
        {"tick shows it", std::nullopt, LampPicture::Yellow, true, "", false, true, 0},
        {"tick hides", std::nullopt, LampPicture::Yellow, false, "", false, true, 0},
        {"found while hidden", Found("02.10.00"), LampPicture::Yellow, false, "02.10.00", true,
         true, 0},
        {"same tick: shown, green, stopped", std::nullopt, LampPicture::Green, true, "02.10.00",
         true, false, 0},
        {"a new line settles: yellow", DetectionEvent{Kind::Settling}, LampPicture::Yellow, true,
         "02.10.00", true, false, 0},
        {"found with the timer stopped: stays yellow", Found("02.60.05"), LampPicture::Yellow, true,
         "02.60.05", true, false, 0},
        {"an attempt fails: timer again", DetectionEvent{Kind::AttemptFailed}, LampPicture::Yellow,
         true, "", false, true, 1},
        {"another fails: no restart", DetectionEvent{Kind::AttemptFailed}, LampPicture::Yellow,
         true, "", false, true, 0},
        {"gave up", DetectionEvent{Kind::GaveUp}, LampPicture::Red, true, "", false, true, 0},
        {"tick hides", std::nullopt, LampPicture::Red, false, "", false, true, 0},
        {"CTS changed", DetectionEvent{Kind::CtsChanged}, LampPicture::Red, false, "", false, true,
         0},
        {"short version", Found("02.10"), LampPicture::Red, false, "02.10", true, true, 0},
        {"tick: green", std::nullopt, LampPicture::Green, true, "02.10", true, false, 0},
        {"CTS off after found", DetectionEvent{Kind::CtsOff}, LampPicture::Red, true, "", false,
         true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int startsBefore = view.timerStarts;
        if (step.report)
            model->ShowDetection(*step.report);
        else
            model->TimerNoImprTimer();
        EXPECT_EQ(view.lamp, step.lamp);
        EXPECT_EQ(view.lampShown, step.shown);
        EXPECT_EQ(view.texts[WindowControl::lbVersion], step.version);
        EXPECT_EQ(view.enabled[WindowControl::btEnviar], step.button);
        EXPECT_EQ(view.timerRunning, step.timer);
        EXPECT_EQ(view.timerStarts - startsBefore, step.timerStarts);
        EXPECT_EQ(model->PrinterIdentified(), step.button);
    }
}

TEST_F(WindowModelTest, APortChangeGivesWayToALaterOneAndDropsTheOldLinesReports) {
    ASSERT_NO_FATAL_FAILURE(Start());
    model->ShowDetection(Found("02.10.00"));
    model->TimerNoImprTimer();
    ASSERT_EQ(view.lamp, LampPicture::Green);

    ChoosePort("COM2");
    ChooseSpeed("115200");
    model->cbPortaChange();
    // The line is changing: grey, no version, no button, and a report from the old line (or
    // one made before the new line is up) is not shown.
    EXPECT_TRUE(model->LineBusy());
    EXPECT_EQ(view.lamp, LampPicture::Grey);
    EXPECT_EQ(view.texts[WindowControl::lbVersion], "");
    EXPECT_FALSE(view.enabled[WindowControl::btEnviar]);
    EXPECT_FALSE(model->PrinterIdentified());
    model->ShowDetection(Found("02.10.00"));
    model->ShowDetection(DetectionEvent{DetectionEvent::Kind::CtsOff});
    EXPECT_EQ(view.lamp, LampPicture::Grey);
    EXPECT_FALSE(view.enabled[WindowControl::btEnviar]);
    model->btEnviarClick();
    EXPECT_FALSE(model->UpdateRunning()) << "the button acted while the line changed";

    // The first change runs to its end on the keeper before the second is asked for: what it
    // handed back waits in the face's queue, and comes too late to be shown.
    model->StopDetection();
    ChoosePort("COM3");
    model->cbPortaChange();
    ASSERT_TRUE(view.RunUntil([&] { return !model->LineBusy(); }));
    view.RunPending();
    // Only the last change speaks: neither port opens, and only COM3's failure is shown.
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].text, "Erro ao abrir porta COM3.");
    EXPECT_EQ(view.boxes[0].caption, "Erro");
    EXPECT_EQ(view.boxes[0].flags, platform::MB_OK | platform::MB_ICONERROR);
    EXPECT_FALSE(model->PortOpen());
    EXPECT_FALSE(model->DetectionRunning()) << "detection started on a port that failed";
}

// A stand-in for the update procedure: the boxes it shows with the answers it was given, and the
// face's calls of a transfer when it is confirmed.
struct StandIn {
    std::vector<int> answers;
    std::string port;
    bool transfer = true; // a confirmed update goes on into the transfer
    std::function<void()> inTransfer;

    UpdateResult operator()(PrinterSession&, UpdateFace& face, const std::string& portName) {
        port = portName;
        UpdateResult result;
        answers.push_back(face.Tell(
            Message(UpdateBox::AlreadyCurrent, "Impressora já possui versão atualizada!", "Aviso",
                    platform::MB_YESNO | platform::MB_ICONINFORMATION | platform::MB_DEFBUTTON2)));
        if (answers.back() != platform::IDYES) {
            result.outcome = Outcome::AlreadyCurrent;
            return result;
        }
        answers.push_back(
            face.Tell(Message(UpdateBox::Confirm, "Confirma atualização?", "Confirmação",
                              platform::MB_YESNO | platform::MB_ICONQUESTION)));
        if (answers.back() != platform::IDYES || !transfer) {
            result.outcome = Outcome::Declined;
            return result;
        }
        face.StopDetection();
        face.Lock();
        face.BeginBlocks(3);
        for (std::uint32_t done = 0; done < 3; ++done)
            face.Progress(done, 3);
        if (inTransfer)
            inTransfer();
        face.EndBlocks();
        face.LineDone();
        answers.push_back(
            face.Tell(Message(UpdateBox::Success, "Arquivo transferido com sucesso!", "Aviso",
                              platform::MB_OK | platform::MB_ICONINFORMATION)));
        result.outcome = Outcome::Updated;
        result.lastBox = UpdateBox::Success;
        result.endsProgram = true;
        return result;
    }
};

TEST_F(WindowModelTest, TheUpdatesBoxesComeInOrderWithTheirAnswersHandedBackAndTheWindowLocked) {
    struct Case {
        const char* name;
        std::vector<int> give; // the operator's answers, box by box
        std::vector<std::string> log;
        std::vector<int> quits;
        bool breaks = false; // the procedure breaks in the middle of the transfer
    };
    const std::string current = "box Aviso: Impressora já possui versão atualizada!";
    const std::string confirm = "box Confirmação: Confirma atualização?";
    const Case cases[] = {
        {"already current, No", {platform::IDNO}, {"input locked", current, "input unlocked"}, {}},
        {"confirmation declined",
         {platform::IDYES, platform::IDNO},
         {"input locked", current, confirm, "input unlocked"},
         {}},
        {"the whole transfer",
         {platform::IDYES, platform::IDYES, platform::IDOK},
         {"input locked", current, confirm, "enable cbPorta 0", "enable cbSpeedPC 0",
          "enable btEnviar 0", "busy Aguarde", "not closable", "shutdown held", "busy progress",
          "progress 0/3", "progress 0/3", "progress 1/3", "progress 2/3", "busy none",
          "shutdown released", "box Aviso: Arquivo transferido com sucesso!", "input unlocked"},
         {kExitOk}},
        // The desktop is let go before the box that says the procedure broke, which may wait
        // for a person for a long time.
        {"the transfer breaks",
         {platform::IDYES, platform::IDYES},
         {"input locked", current, confirm, "enable cbPorta 0", "enable cbSpeedPC 0",
          "enable btEnviar 0", "busy Aguarde", "not closable", "shutdown held", "busy progress",
          "progress 0/3", "progress 0/3", "progress 1/3", "progress 2/3", "shutdown released",
          "input unlocked", "box Erro: Erro na atualização: the line broke"},
         {kExitTransferError},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Forget();
        ASSERT_NO_FATAL_FAILURE(Start());
        ChoosePort("COM4");
        model->ShowDetection(Found("02.60.05"));
        StandIn standIn;
        if (c.breaks)
            standIn.inTransfer = [] { throw std::runtime_error("the line broke"); };
        model->SetUpdateProcedure([&](PrinterSession& s, UpdateFace& f, const std::string& p) {
            return standIn(s, f, p);
        });
        std::size_t next = 0;
        view.answer = [&](const Box&) {
            return next < c.give.size() ? c.give[next++] : platform::IDOK;
        };
        view.updateLog.clear();
        model->btEnviarClick();
        EXPECT_TRUE(model->UpdateRunning());
        ASSERT_TRUE(view.RunUntil([&] { return !model->UpdateRunning(); }));
        EXPECT_EQ(standIn.port, "COM4");
        EXPECT_EQ(standIn.answers, c.give) << "an answer was not the operator's";
        EXPECT_EQ(view.updateLog, c.log);
        EXPECT_EQ(view.quits, c.quits);
        EXPECT_EQ(model->TransferRunning(), !c.quits.empty());
        EXPECT_EQ(view.closable, c.quits.empty());
        EXPECT_FALSE(view.inputLocked);
        model->FormDestroy();
        model.reset();
    }
}

TEST_F(WindowModelTest, ACloseDoesWhatItsMomentAllows) {
    struct Case {
        const char* name;
        // Brings the model to its moment and asks to close there; returns once the moment is
        // over.
        std::function<void(WindowModelTest&)> closeAt;
        bool hidden;
        std::vector<int> quits;
        std::size_t boxes;
    };
    const auto closeWithin = [](bool transfer) {
        return [transfer](WindowModelTest& t) {
            t.model->ShowDetection(Found("02.10.00"));
            StandIn standIn;
            standIn.transfer = transfer;
            t.model->SetUpdateProcedure([&](PrinterSession& s, UpdateFace& f,
                                            const std::string& p) { return standIn(s, f, p); });
            // Every box is answered Yes after a close was asked for while it was up.
            t.view.answer = [&t](const Box&) {
                t.model->CloseRequested();
                return platform::IDYES;
            };
            t.model->btEnviarClick();
            ASSERT_TRUE(t.view.RunUntil([&] { return !t.model->UpdateRunning(); }));
        };
    };
    const Case cases[] = {
        {"idle: hidden at once, ends once the line is let go, once",
         [](WindowModelTest& t) {
             t.model->CloseRequested();
             t.model->CloseRequested();
             EXPECT_TRUE(t.view.quits.empty()) << "ended before the line was let go";
             ASSERT_TRUE(t.view.RunUntil([&] { return !t.view.quits.empty(); }));
             t.view.RunPending();
             EXPECT_FALSE(t.model->PortOpen());
             t.model->cbPortaChange(); // nothing changes a line on its way out
             t.model->btEnviarClick();
             EXPECT_FALSE(t.model->UpdateRunning());
         },
         true,
         {kExitOk},
         0},
        {"while the line changes: the change gives way",
         [](WindowModelTest& t) {
             t.ChoosePort("COM2");
             t.model->cbPortaChange();
             t.model->CloseRequested();
             ASSERT_TRUE(t.view.RunUntil([&] { return !t.view.quits.empty(); }));
             t.view.RunPending();
         },
         true,
         {kExitOk},
         0},
        {"during the update's questions: refused", closeWithin(false), false, {}, 2},
        {"during the transfer: refused, the program ends with the update",
         closeWithin(true),
         false,
         {kExitOk},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.Forget();
        ASSERT_NO_FATAL_FAILURE(Start());
        c.closeAt(*this);
        EXPECT_EQ(view.hidden, c.hidden);
        EXPECT_EQ(view.quits, c.quits);
        EXPECT_EQ(view.boxes.size(), c.boxes);
        model->FormDestroy();
        model.reset();
    }
}

// The process ending under a transfer (the display went away and the toolkit exits) waits for
// the update, which finishes with nobody to answer, and exits with the update's status.
TEST_F(WindowModelTest, AnExitDuringTheTransferWaitsForTheUpdateAndTakesItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitMidTransfer = [this] {
        ASSERT_NO_FATAL_FAILURE(Start());
        model->ShowDetection(Found("02.10.00"));
        StandIn standIn;
        std::atomic<bool> inTransfer{false};
        standIn.inTransfer = [&] {
            inTransfer = true;
            std::this_thread::sleep_for(300ms); // the exit comes now
        };
        model->SetUpdateProcedure([&](PrinterSession& s, UpdateFace& f, const std::string& p) {
            UpdateResult result = standIn(s, f, p);
            if (result.outcome == Outcome::Updated)
                result.outcome = Outcome::TransferError; // a status the exit cannot fake
            std::fprintf(stderr, "procedure ended, last answer %d\n", standIn.answers.back());
            return result;
        });
        view.answer = [](const Box&) { return platform::IDYES; };
        model->btEnviarClick();
        ASSERT_TRUE(view.RunUntil([&] { return inTransfer.load(); }));
        std::exit(0);
    };
    // The last box had no face: answered OK without one, and said on stderr.
    EXPECT_EXIT(exitMidTransfer(), ::testing::ExitedWithCode(kExitTransferError),
                "procedure ended, last answer 1");
}

} // namespace
