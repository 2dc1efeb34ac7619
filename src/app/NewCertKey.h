// The new-certificate wizard's steps apart from its window: on the first page the user's registrations
// come from the CA, on the PIN page the key and the request are made on the token (or an interrupted
// issue's key is used again), on the sending page the request goes to the CA. TF_NewCert reads its
// controls into TNewCertData and calls them per click.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/Workflow.h"
#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"
#include "pki/Certstruct.h"
#include "platform/ui.h"

// Which item of RG_PIN is selected.
enum class TPinKind {
    Factory = 0,  // "Новый Token (с PIN кодом по умолчанию)"
    Changed = 1,  // "Token с измененным PIN кодом"
};

// Who starts the PIN page's step: the confirmation of the data page on its own, or the user's "Далее"
// on the PIN page.
enum class TKeyAttempt { Automatic, ByUser };

// What the wizard's pages hold for the two steps, and the state the form keeps across its clicks. Texts
// are code page 1251, as the controls give them.
struct TNewCertData {
    // VLE1's value column by row: 1 CN, 2 E, 3 O, 4 OU, 5 T, 6 L, 7 S, 8 C, 9 UN (row 0 is the title);
    // the PIN page's step trims the subject's rows as the subject record does.
    std::array<std::string, 10> rows;
    std::string registrationN;  // field "N" of the registration chosen in CB_User
    std::string passportSeries;  // E_P_SN's Text
    std::string passportNumber;  // E_P_N's Text
    std::string passportIssuer;  // E_P_V's Text
    std::string passportDate;    // E_P_VD's Text
    TPinKind pinKind = TPinKind::Factory;  // RG_PIN
    std::string pin;                       // E_PIN's text
    bool useStandardReader = true;         // CB_UseAkfs
    std::string host;                      // the CA server the form's clients connect to
    _TARVO_INFO* info = nullptr;           // the login record, not owned

    // The form's own state: empty when the form is made, kept until it closes.
    CERT_PARAM subject;          // the subject record the PIN page fills from rows
    std::string tokenSerial;     // the token the request was made on
    std::string tokenType;
    std::string containerName;   // once set, every later attempt of the run uses this container
    std::string requestBase64;   // the request, Base64 without line breaks
    bool pinRefused = false;     // the token refused the last PIN given; no automatic attempt until one succeeds
    bool requestSent = false;    // the CA accepted the request: the run has sent it, whatever closes the form
};

// Where the first page's step stopped.
enum class TRegistrationStep {
    Loaded = 0,      // the user's registrations are in the data set
    PostFailed,      // "GetUserInfoRS.asp" could not be posted
    NotRead,         // its reply is no recordset: the data set is empty
    NoRegistration,  // the recordset holds none
};

// The first page's "Далее": asks "GetUserInfoRS.asp" over the click's client for the registrations of
// the login's user and puts the reply's recordset into registrations; *names gets each one's "CN, T" as
// CB_User lists them (also for NoRegistration). err may hold the reading's remarks on Loaded too.
TRegistrationStep LoadRegistrations(const _TARVO_INFO& info, TAllHTTP* client, TEventSink* events,
                                    TADODataSet* registrations, std::vector<std::string>* names, std::string* err);

// Where the PIN page's step stopped. Every code but RequestMade keeps the form on the PIN page.
enum class TKeyStep {
    RequestMade = 0,     // request made and recorded: on to the sending page
    TokenNotConfirmed,   // the token prompt was not answered OK; err stays empty
    NoTokenSerial,       // the token could not be identified
    CanRequestFailed,    // "CanRequest.asp" could not be asked
    CanRequestRefused,   // its reply was not "OK": err is the reply
    ContainerNotOpened,  // the container of the interrupted issue cannot be opened
    ResumePinRefused,    // the token refused the PIN for that container
    KeyNotFound,         // that container has no key
    CertificateIssued,   // that container already holds a certificate
    RequestNotMade,      // no key or no request could be made
    RequestNotEncoded,   // the request could not be Base64-encoded
    SerialNotRead,       // the serial could not be read from the new container
    ResumeNotSaved,      // the resume record could not be written
    PinNeeded,           // an automatic attempt after a refused PIN: nothing was tried; the form shows E_PIN
                         // (RG_PIN's second item) for the user to type the PIN
};

// Where the sending page's step stopped.
enum class TSendStep {
    Sent = 0,     // the CA accepted the request: on to the last page
    PostFailed,   // "PutRequest2.asp" could not be posted
    Refused,      // its reply was not "OK": err is the reply
};

// The buttons after a step: go to the next page, "Назад" and "Далее" enabled.
struct TPageButtons {
    bool advance = false;
    bool prior = false;
    bool next = false;
};
TPageButtons ButtonsAfter(TKeyStep step);
TPageButtons ButtonsAfter(TSendStep step);

// The extended key usages of a request for the subject: client authentication, e-mail protection and
// the freight system's signing, and a fourth for a subject with a UN other than "" and "0" or of the
// configured organisation (issue.org_name).
std::vector<std::string> KeyUsagesFor(const CERT_PARAM& subject);

// The factory PIN of the token in the reader, by the reader name's model prefix ("AKS", "Aktiv");
// "" for any other reader. An installation setting (token.factory_pin.*), never logged.
std::string FactoryPinForReader(const std::string& reader);

// The resume check of the token serial: true to go on, with *container the saved container of an
// interrupted issue whose key opens with pin and holds no certificate yet, or "" to make a new key (also
// when the saved container is gone from the token: its record is dropped). False with *stop and err set.
bool CheckResume(const std::string& serial, const std::string& pin, std::string* container, TKeyStep* stop,
                 std::string* err);

// The PIN page's "Далее": asks for the token, identifies it, asks the CA whether the registration may
// apply (when the token holds containers), chooses the PIN, then makes the key and the request in a new
// container or with the container of this run or of an interrupted issue, and records it in the resume
// state. client is the click's, connected to the CA; events get the reports, never a PIN. On
// RequestMade err may still hold a failed reader search, which the form reports and shows as it does any
// err. The form shows pnlWait around the call. The subject record throws Exception on an invalid value;
// nothing on the token has been touched then.
TKeyStep MakeCertRequest(TNewCertData* data, TKeyAttempt attempt, TAllHTTP* client, TPrompts* prompts,
                         TEventSink* events, std::string* err);

// The form "PutRequest2.asp" receives: N, P_N (series and number), P_V, P_V_D, REQ, TSN and UN (the
// login's ID, left out when 0), every value URL-encoded.
THttpForm CertRequestForm(const TNewCertData& data);

// The sending page's "Далее": posts the request form over the click's client; on Sent the resume state
// says the request was sent and data->requestSent is set.
TSendStep SendCertRequest(TNewCertData* data, TAllHTTP* client, TEventSink* events, std::string* err);
