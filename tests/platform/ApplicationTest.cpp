/*
 * Exercises Application.MessageBox along two paths: real Qt modal boxes, and a hook that answers
 * in their place. For a real box the call blocks until a button is pressed, so a BoxCloser must be
 * armed before each call; its timer then fires while the box is up, records what it shows and
 * clicks. The application object is set up once for the suite, and the hook is cleared after each
 * test so that it cannot answer for the next one.
 */
#include "platform/Application.h"
#include "platform/Thread.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform;

namespace {

// Qt needs argc and argv to stay valid as long as the application object lives, hence static
// storage.
int g_argc = 1;
char g_arg0[] = "platform_gui_test";
char* g_argv[] = {g_arg0, nullptr};

class ApplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Application.Initialize(g_argc, g_argv); }
    void TearDown() override { SetMessageBoxHook({}); }
};

// Closes the next modal box with the button whose text is `text`, and records what it showed.
struct BoxCloser {
    QString title, text, buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
    void arm(const QString& press) {
        // One shot serves one box. The lambda keeps a pointer to this closer, which must therefore
        // outlive the box.
        QTimer::singleShot(50, [this, press] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            if (box->defaultButton())
                defaultButton = box->defaultButton()->text();
            for (auto* b : box->buttons()) {
                // Button texts add up over successive boxes, while title, text and icon are
                // overwritten. Texts include the & mnemonic, so `press` must have it too.
                buttons += b->text() + "|";
                if (b->text() == press)
                    b->click();
            }
        });
    }
};

TEST_F(ApplicationTest, YesNoBoxReadsSimNaoWithDefaultButtonTwo) {
    BoxCloser closer;
    closer.arm("&Não");
    const int result = Application.MessageBox("Impressora?\r\n\nDeseja continuar?", "Aviso",
                                              MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2);
    EXPECT_EQ(result, IDNO);
    EXPECT_EQ(closer.title, "Aviso");
    // The \r\n pair became a single \n and the lone \n after it stayed, which leaves two.
    EXPECT_EQ(closer.text, "Impressora?\n\nDeseja continuar?");
    EXPECT_EQ(closer.icon, QMessageBox::Information);
    EXPECT_TRUE(closer.buttons.contains("&Sim")) << closer.buttons.toStdString();
    EXPECT_EQ(closer.defaultButton, "&Não");

    closer.arm("&Sim");
    EXPECT_EQ(Application.MessageBox("Confirma?", "Confirmação", MB_YESNO | MB_ICONQUESTION),
              IDYES);
    EXPECT_EQ(closer.icon, QMessageBox::Question);
    // Without MB_DEFBUTTON2 the default is the first button.
    EXPECT_EQ(closer.defaultButton, "&Sim");
}

TEST_F(ApplicationTest, OkBoxWithErrorAndWarningIcons) {
    BoxCloser closer;
    closer.arm("OK");
    EXPECT_EQ(Application.MessageBox("Tente novamente!", "Erro", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(closer.icon, QMessageBox::Critical);
    closer.arm("OK");
    EXPECT_EQ(Application.MessageBox("x", "Aviso", MB_OK | MB_ICONWARNING), IDOK);
    EXPECT_EQ(closer.icon, QMessageBox::Warning);
}

TEST_F(ApplicationTest, HookAnswersBoxesForTests) {
    std::vector<MessageBoxRequest> seen;
    SetMessageBoxHook([&](const MessageBoxRequest& r) {
        seen.push_back(r);
        return IDYES;
    });
    EXPECT_EQ(Application.MessageBox("a\r\nb", "Aviso", MB_YESNO), IDYES);
    // The hook returns IDYES here too, yet a box with only OK still reports IDOK.
    EXPECT_EQ(Application.MessageBox("c", "Erro", MB_OK | MB_ICONERROR), IDOK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "a\nb");
    EXPECT_EQ(seen[1].flags, MB_OK | MB_ICONERROR);
}

} // namespace
