// The Qt prompts of InternetErrorDlg, answered by script through their named fields and buttons, on
// real requests to the emulator.
// Russian literals of this file are UTF-8.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/ui.h"
#include "support/ca_server.h"
#include "support/qt_app.h"

#include <httplib.h>  // after the layer's names: its resolver header defines DELETE its own way

namespace {

using ulko::test::CaServer;

// Every InternetErrorDlg call below passes these flags, so the reply's own status decides whether
// a prompt appears: the 200 case at the end of the first test gets none.
constexpr DWORD kFlags =
    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;

// Queues one reply for a page on the emulator's control endpoint. The first test queues 401 and
// then 200 for the same page, so the first send fails and the resend after the prompt succeeds.
void ScriptStatus(const CaServer& server, const std::string& page, int status, const std::string& body) {
    httplib::Client cli("127.0.0.1", server.httpPort());
    auto res = cli.Post("/_control/script", httplib::Params{{"page", page}, {"status", std::to_string(status)},
                                                           {"body", body}});
    // ASSERT_TRUE in a void helper returns only from the helper, so the calling test keeps running
    // after a failed script.
    ASSERT_TRUE(res && res->status == 200);
}

class InternetDialogs : public testing::Test {
protected:
    // The Qt prompts are installed before the session opens, so InternetErrorDlg reaches the
    // scripted forms. The connection goes to the emulator's HTTP port.
    void SetUp() override {
        platform::ui::InstallQtInternetDialogs();
        session = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpPort()), nullptr,
                                      nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    }
    // Clearing the handler and making any later modal form a failure means a stray prompt in
    // another test fails instead of waiting for a user.
    void TearDown() override {
        InternetCloseHandle(session);
        platform::SetInternetDialogHandler(nullptr);
        platform::ui::SetModalScript([](TForm& form) { ADD_FAILURE() << "unexpected modal form " << form.Name(); });
    }
    // Sends the request at once and keeps the handle. After a prompt, the same handle can be sent
    // again.
    HINTERNET Get(const char* page) {
        HINTERNET r = HttpOpenRequestA(connection, "GET", page, nullptr, nullptr, nullptr, 0, 1);
        EXPECT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
        return r;
    }
    // HTTP_QUERY_FLAG_NUMBER writes the code as a DWORD, and size must start at the buffer's size.
    // If the query fails, the result is 0.
    DWORD Status(HINTERNET r) {
        DWORD status = 0, size = sizeof status;
        EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
        return status;
    }
    CaServer server;
    HINTERNET session = nullptr, connection = nullptr;
};

TEST_F(InternetDialogs, APasswordTypedInIsSentOnTheRetry) {
    ScriptStatus(server, "install/secret.asp", 401, "");
    ScriptStatus(server, "install/secret.asp", 200, "OK");
    std::string form, title, note;
    // The script records what the form shows, checks that the password is masked, fills both
    // fields and presses OK. The captured values are checked after InternetErrorDlg returns.
    platform::ui::SetModalScript([&](TForm& f) {
        form = f.Name();
        title = f.Dialog()->windowTitle().toStdString();
        note = ulko::test::Child<QLabel>(f, "L_Info")->text().toStdString();
        auto* password = ulko::test::Child<QLineEdit>(f, "E_Password");
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        ulko::test::TypeText(ulko::test::Child<QLineEdit>(f, "E_User"), QString::fromUtf8("Иванов"));
        ulko::test::TypeText(password, "s3cret");
        ulko::test::Child<QPushButton>(f, "B_OK")->click();
    });
    HINTERNET r = Get("install/secret.asp");
    ASSERT_EQ(Status(r), 401u);
    // ERROR_INTERNET_FORCE_RETRY tells the caller to resend. The resend below carries the typed
    // name and password and meets the queued 200.
    EXPECT_EQ(InternetErrorDlg(nullptr, r, ERROR_INTERNET_INCORRECT_PASSWORD, kFlags, nullptr),
              static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY));
    EXPECT_EQ(form, "TF_InternetPassword");
    EXPECT_EQ(title, "Подключение к 127.0.0.1");
    EXPECT_NE(note.find("запрашивает имя пользователя и пароль"), std::string::npos) << note;
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(Status(r), 200u);

    // Cancelled, the prompt gives ERROR_CANCELLED; a reply that asked for nothing brings no prompt.
    ScriptStatus(server, "install/secret.asp", 407, "");
    // A 407 reply gets the proxy title instead of the host's.
    platform::ui::SetModalScript([](TForm& f) {
        EXPECT_EQ(f.Dialog()->windowTitle().toStdString(), "Подключение к прокси-серверу");
        ulko::test::Child<QPushButton>(f, "B_Cancel")->click();
    });
    HINTERNET proxied = Get("install/secret.asp");
    EXPECT_EQ(InternetErrorDlg(nullptr, proxied, ERROR_INTERNET_INCORRECT_PASSWORD, kFlags, nullptr),
              static_cast<DWORD>(ERROR_CANCELLED));
    // Any form shown for a page that answered 200 is a failure, and the call must give
    // ERROR_SUCCESS.
    platform::ui::SetModalScript([](TForm& f) { ADD_FAILURE() << "prompt " << f.Name() << " for a 200"; });
    HINTERNET fine = Get("TestUsers/ping.asp");
    EXPECT_EQ(InternetErrorDlg(nullptr, fine, ERROR_INTERNET_INCORRECT_PASSWORD, kFlags, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(InternetDialogs, TheCertificatePickerWithNothingToChooseCanOnlyBeDeclined) {
    // The starting values are the opposite of the expected ones, so a script that never ran fails
    // both checks.
    bool okEnabled = true;
    int rows = -1;
    platform::ui::SetModalScript([&](TForm& f) {
        EXPECT_EQ(f.Name(), "TF_ClientCertificate");
        rows = ulko::test::Child<QListWidget>(f, "LB_Certificates")->count();
        auto* ok = ulko::test::Child<QPushButton>(f, "B_OK");
        okEnabled = ok->isEnabled();
        ok->click();  // a disabled button does nothing: the form stays up and the script's end closes it
    });
    // The page asks for no certificate, but the error code passed in still brings up the picker,
    // with an empty list.
    HINTERNET r = Get("TestUsers/ping.asp");
    EXPECT_EQ(InternetErrorDlg(nullptr, r, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, kFlags, nullptr),
              static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(rows, 0);
    EXPECT_FALSE(okEnabled);
}

}  // namespace
