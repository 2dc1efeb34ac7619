// The program as its user meets it: the built ulko on an X server of its own (Xvfb), closed as a window
// manager's close button closes it, logged in and not; and the texts of its forms whole in their fonts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/PinInput.h"
#include "app/eTokenQuery.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/qt_app.h"
#include "support/test_root.h"
#include "support/xvfb.h"

namespace {

using ulko::test::ChildProcess;
using ulko::test::WaitFor;

const char kMainTitle[] = "Выпуск сертификатов УЦ";

// The reply of an xcb request, freed with it.
template <class Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

// An X server for one test: Xvfb on a display number it picks itself, and a client connection to it.
class XServer {
public:
    XServer() {
        if (!server_.Display().empty()) connection_ = xcb_connect(server_.Display().c_str(), nullptr);
    }
    ~XServer() {
        if (connection_) xcb_disconnect(connection_);
    }

    bool Up() const { return connection_ && !xcb_connection_has_error(connection_); }
    const std::string& Display() const { return server_.Display(); }

    // The mapped top-level window with this title, 0 when none is up within timeoutMs.
    xcb_window_t WaitForWindow(const std::string& title, int timeoutMs) {
        xcb_window_t found = 0;
        WaitFor([&] { return (found = FindWindow(title)) != 0; }, timeoutMs);
        return found;
    }

    // How many colours the window shows in the rectangle: 1 for a bare background.
    std::size_t Colours(xcb_window_t window, int left, int top, int width, int height) {
        XReply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(left),
                                              static_cast<int16_t>(top), static_cast<uint16_t>(width),
                                              static_cast<uint16_t>(height), ~0u),
                                nullptr),
            &std::free);
        if (!image) return 0;
        const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
        std::set<uint32_t> colours(pixels, pixels + xcb_get_image_data_length(image.get()) / 4);
        return colours.size();
    }

    // What a window manager sends when the user presses the window's close button.
    void Close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

private:
    xcb_atom_t Atom(const char* name) {
        XReply<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(connection_,
                                  xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return atom ? atom->atom : 0;
    }

    std::string Title(xcb_window_t window) {
        XReply<xcb_get_property_reply_t> name(
            xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 0, window, Atom("_NET_WM_NAME"),
                                                    Atom("UTF8_STRING"), 0, 256),
                                   nullptr),
            &std::free);
        if (!name) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    }

    xcb_window_t FindWindow(const std::string& title) {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr), &std::free);
        if (!tree) return 0;
        xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            XReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]),
                                                nullptr),
                &std::free);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && Title(children[i]) == title)
                return children[i];
        }
        return 0;
    }

    ulko::test::Xvfb server_;
    xcb_connection_t* connection_ = nullptr;
};

// The demonstration's system root: its authorisation module, and the emulator as the CA host over
// HTTPS with its TLS root trusted.
void LayOutRoot(const ulko::test::CaServer& server) {
    std::string root = std::getenv("ULKO_ROOT");
    ulko::test::WriteFile(root + "/settings.ini", "ca.site_host = 127.0.0.1:" + std::to_string(server.httpsPort()) + "\n");
    ulko::test::WriteFile(root + "/trust/roots.pem", ulko::test::ReadFile(server.tlsCaFile()));
    std::string module = ulko::test::Mapped("C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
    std::filesystem::create_directories(std::filesystem::path(module).parent_path());
    std::filesystem::copy_file(ULKO_DEMO_MODULE, module, std::filesystem::copy_options::overwrite_existing);
}

// Starts the program on the server's display, waits for its main window, lets before run on it, closes
// it as a close button does and returns the wait status (-1 when it did not end).
int RunAndClose(XServer& x, const std::function<void(xcb_window_t, pid_t)>& before) {
    setenv("DISPLAY", x.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus here: without an address libdbus would try to start one over X, and that path
    // leaks inside libdbus, which the sanitizer tree's leak check would take for the program's.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + std::string(std::getenv("ULKO_ROOT")) + "/../no-bus").c_str(), 1);
    ChildProcess program(ULKO_PROGRAM, {});
    xcb_window_t window = x.WaitForWindow(kMainTitle, 30000);
    EXPECT_NE(window, 0u) << "no main window on " << x.Display();
    if (window == 0) return -1;
    before(window, program.pid());
    x.Close(window);
    // Signal 0 sends nothing: Stop only waits for the program to end by itself.
    return program.Stop(0, 30000);
}

void Click(XServer& x, xcb_window_t window, int left, int top) {
    ChildProcess xdotool("/usr/bin/xdotool", {"mousemove", "--window", std::to_string(window), std::to_string(left),
                                              std::to_string(top), "click", "1"});
    EXPECT_EQ(xdotool.Stop(0, 10000), 0) << "xdotool on " << x.Display();
}

}  // namespace

TEST(Program, ClosingTheMainWindowEndsItWithExitCodeZero) {
    ulko::test::CaServer server("", "", true);
    LayOutRoot(server);
    XServer x;
    ASSERT_TRUE(x.Up()) << "no Xvfb";
    struct Row {
        const char* name;
        bool logIn;
    };
    for (const Row& row : {Row{"not logged in", false}, Row{"logged in", true}}) {
        SCOPED_TRACE(row.name);
        int status = RunAndClose(x, [&](xcb_window_t window, pid_t) {
            if (!row.logIn) return;
            // The workflow buttons (Panel1) show once the login is through; before it their room is bare.
            auto panelColours = [&] { return x.Colours(window, 0, 54, 406, 31); };
            EXPECT_EQ(panelColours(), 1u);
            Click(x, window, 283, 36);  // "Вход" (B_Login)
            EXPECT_TRUE(WaitFor([&] { return panelColours() > 1; }, 30000)) << "no login";
        });
        ASSERT_NE(status, -1) << "the program did not end after its window was closed";
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

// The program turns its core dumps off as it starts, whatever limit it inherits: a crash while it holds
// a PIN or a key writes neither to disk.
TEST(Program, RunsWithoutCoreDumps) {
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &inherited), 0);
    if (inherited.rlim_max == 0) GTEST_SKIP() << "this process may not dump core at all";
    const rlimit raised{inherited.rlim_max, inherited.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &raised), 0);
    ulko::test::CaServer server("", "", true);
    LayOutRoot(server);
    XServer x;
    ASSERT_TRUE(x.Up()) << "no Xvfb";
    rlimit running{1, 1};
    int status = RunAndClose(x, [&](xcb_window_t, pid_t pid) { EXPECT_EQ(prlimit(pid, RLIMIT_CORE, nullptr, &running), 0); });
    setrlimit(RLIMIT_CORE, &inherited);
    EXPECT_EQ(running.rlim_cur, 0u);
    EXPECT_EQ(running.rlim_max, 0u);
    EXPECT_NE(status, -1);
}

// Every one-line label and button caption of the forms fits its control in the font the form asks for.
TEST(Program, FormsFindTheirFontAndTheirTextsFit) {
    ASSERT_TRUE(QFontDatabase::hasFamily("Tahoma")) << "the forms' font is neither installed nor registered";
    EXPECT_TRUE(QFontDatabase::writingSystems("Tahoma").contains(QFontDatabase::Cyrillic));
    TMainForm main(nullptr);
    TF_PIN pin(nullptr);
    TF_TokenInfo token(nullptr);
    // The user line after the demonstration login.
    main.L_FIO->SetCaption(QString::fromUtf8("Демонстрационный Пользователь (1001)").toStdU16String());
    for (TForm* form : std::vector<TForm*>{&main, &pin, &token}) {
        EXPECT_EQ(QFontInfo(form->Widget()->font()).family(), "Tahoma") << form->Name();
        for (QLabel* label : form->Widget()->findChildren<QLabel*>()) {
            if (label->wordWrap() || label->text().isEmpty()) continue;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                << form->Name() << "." << label->objectName().toStdString() << ": " << label->text().toStdString();
        }
        for (QAbstractButton* button : form->Widget()->findChildren<QAbstractButton*>()) {
            // A button's face keeps a few pixels of border on each side of its caption.
            EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width() - 6)
                << form->Name() << "." << button->objectName().toStdString() << ": " << button->text().toStdString();
        }
    }
}
