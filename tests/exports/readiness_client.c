/* A sibling program of the readiness checks: loads the exports library with dlopen and calls
 * CheckSoftHigh, CheckSoftLow or CheckCertExpire, or all four exports from several threads at once.
 * Usage: readiness_client LIBRARY OUTFILE high [skip] | low | null
 *        readiness_client LIBRARY OUTFILE expire XMLFILE|NULL SIZE [nullout]
 *        readiness_client LIBRARY OUTFILE threads N LOOPS XMLFILE THUMBPRINT PIN
 * It prints the result code. OUTFILE receives the text: the handed-out buffer for high and low
 * ("NULL" when none), and for expire the whole region around out: 16 guard bytes, SIZE bytes, 16 guard
 * bytes, all 'U' before the call. null calls each check with its NULL pointers and prints their codes.
 * threads prints the number of calls whose answer differed from the first call's on the main thread. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ulko/exports.h"

typedef int (*HighFn)(char**, unsigned char);
typedef int (*LowFn)(char**);
typedef int (*ExpireFn)(const char*, char*, int);
typedef int (*SignLowFn)(const unsigned char*, uint32_t, unsigned char**, uint32_t*, ULKO_CERT, const char*,
                         unsigned char, unsigned char, unsigned char, unsigned char, unsigned char, char*,
                         ULKO_SIGN_PROGRESS);
typedef void* (*LocalFreeFn)(void*);
typedef ULKO_STORE (*OpenStoreFn)(uintptr_t, const char*);
typedef ULKO_CERT (*EnumFn)(ULKO_STORE, ULKO_CERT);
typedef int (*PropertyFn)(ULKO_CERT, uint32_t, void*, uint32_t*);

enum { kGuard = 16, kWarningSize = 8192 };

static HighFn checkHigh;
static LowFn checkLow;
static ExpireFn checkExpire;
static SignLowFn signLow;
static LocalFreeFn localFree;

static void WriteFile(const char* path, const void* bytes, size_t length) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(bytes, 1, length, f);
    fclose(f);
}

static char* ReadText(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)size + 1);
    if (text && fread(text, 1, (size_t)size, f) != (size_t)size) size = 0;
    if (text) text[size] = '\0';
    fclose(f);
    return text;
}

/* One check's answer: its code and its text, the text a copy of the caller's own. */
struct Answer {
    int code;
    char text[kWarningSize];
};

static void High(struct Answer* a, unsigned char skip) {
    char* text = NULL;
    a->code = checkHigh(&text, skip);
    snprintf(a->text, sizeof a->text, "%s", text ? text : "NULL");
    if (text) localFree(text);
}

static void Low(struct Answer* a) {
    char* text = NULL;
    a->code = checkLow(&text);
    snprintf(a->text, sizeof a->text, "%s", text ? text : "NULL");
    if (text) localFree(text);
}

static void Expire(struct Answer* a, const char* xml) {
    strcpy(a->text, "untouched");
    a->code = checkExpire(xml, a->text, (int)sizeof a->text);
}

static int Same(const struct Answer* a, const struct Answer* b) { return a->code == b->code && !strcmp(a->text, b->text); }

/* The threads' shared inputs and the main thread's answers they are held to. */
static const char* loginXml;
static const char* pin;
static ULKO_CERT cert;
static int loops;
static struct Answer wantHigh, wantLow, wantExpire;
static int wantSign;
static pthread_mutex_t countLock = PTHREAD_MUTEX_INITIALIZER;
static int differing;

static int Sign(void) {
    static const unsigned char data[] = "readiness";
    unsigned char* out = NULL;
    uint32_t length = 0;
    char err[ULKO_ERROR_TEXT_SIZE];
    int r = signLow(data, sizeof data - 1, &out, &length, cert, pin, 0, 0, 0, 1, 0, err, NULL);
    if (r == 0 && (!out || length == 0)) r = -1;
    if (out) localFree(out);
    if (r != 0) fprintf(stderr, "SignLow %d: %s\n", r, err);
    return r;
}

static void Differs(const char* what, const struct Answer* got) {
    pthread_mutex_lock(&countLock);
    ++differing;
    fprintf(stderr, "%s differs: %d %s\n", what, got->code, got->text);
    pthread_mutex_unlock(&countLock);
}

static void* Loop(void* unused) {
    (void)unused;
    struct Answer* got = malloc(sizeof *got);
    for (int i = 0; got && i < loops; ++i) {
        High(got, 0);
        if (!Same(got, &wantHigh)) Differs("CheckSoftHigh", got);
        Low(got);
        if (!Same(got, &wantLow)) Differs("CheckSoftLow", got);
        Expire(got, loginXml);
        if (!Same(got, &wantExpire)) Differs("CheckCertExpire", got);
        got->code = Sign();
        got->text[0] = '\0';
        if (got->code != wantSign) Differs("SignLow", got);
    }
    free(got);
    return NULL;
}

static int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/* The certificate of the user's personal store with that SHA-1 thumbprint (hex). */
static ULKO_CERT FindCert(void* lib, const char* thumbprint) {
    OpenStoreFn openStore = (OpenStoreFn)dlsym(lib, "CertOpenSystemStoreA");
    EnumFn enumCerts = (EnumFn)dlsym(lib, "CertEnumCertificatesInStore");
    PropertyFn property = (PropertyFn)dlsym(lib, "CertGetCertificateContextProperty");
    if (!openStore || !enumCerts || !property || strlen(thumbprint) != 40) return NULL;
    unsigned char wanted[20];
    for (int i = 0; i < 20; ++i) wanted[i] = (unsigned char)(Hex(thumbprint[2 * i]) << 4 | Hex(thumbprint[2 * i + 1]));
    ULKO_STORE store = openStore(0, "MY");
    for (ULKO_CERT c = store ? enumCerts(store, NULL) : NULL; c; c = enumCerts(store, c)) {
        unsigned char hash[20];
        uint32_t size = sizeof hash;
        if (property(c, 3, hash, &size) && size == 20 && !memcmp(hash, wanted, 20)) return c;
    }
    return NULL;
}

static int Threads(void* lib, const char* outFile, int argc, char** argv) {
    if (argc < 9) return 2;
    int threads = atoi(argv[4]);
    loops = atoi(argv[5]);
    loginXml = ReadText(argv[6]);
    cert = FindCert(lib, argv[7]);
    pin = argv[8];
    if (threads < 1 || threads > 64 || !loginXml || !cert) return 2;
    High(&wantHigh, 0);
    Low(&wantLow);
    Expire(&wantExpire, loginXml);
    wantSign = Sign();
    FILE* f = fopen(outFile, "wb");
    if (f) {
        fprintf(f, "%d\n%s\n--\n%d\n%s\n--\n%d\n%s\n--\n%d\n", wantHigh.code, wantHigh.text, wantLow.code, wantLow.text,
                wantExpire.code, wantExpire.text, wantSign);
        fclose(f);
    }
    pthread_t ids[64];
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, Loop, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    printf("%d\n", differing);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    checkHigh = (HighFn)dlsym(lib, "CheckSoftHigh");
    checkLow = (LowFn)dlsym(lib, "CheckSoftLow");
    checkExpire = (ExpireFn)dlsym(lib, "CheckCertExpire");
    signLow = (SignLowFn)dlsym(lib, "SignLow");
    localFree = (LocalFreeFn)dlsym(lib, "LocalFree");
    if (!checkHigh || !checkLow || !checkExpire || !signLow || !localFree) return 4;
    const char* outFile = argv[2];
    const char* command = argv[3];

    if (!strcmp(command, "high") || !strcmp(command, "low")) {
        char* text = NULL;
        int r = command[0] == 'h' ? checkHigh(&text, argc > 4 && !strcmp(argv[4], "skip")) : checkLow(&text);
        WriteFile(outFile, text ? text : "NULL", text ? strlen(text) : 4);
        if (text) localFree(text);
        printf("%d\n", r);
        return 0;
    }
    if (!strcmp(command, "null")) {
        char out[16] = "untouched";
        char line[128];
        snprintf(line, sizeof line, "%d %d %d %d %s", checkHigh(NULL, 0), checkLow(NULL),
                 checkExpire(NULL, out, (int)sizeof out), checkExpire("<x/>", NULL, 16), out);
        WriteFile(outFile, line, strlen(line));
        printf("%s\n", line);
        return 0;
    }
    if (!strcmp(command, "expire") && argc >= 6) {
        int size = atoi(argv[5]);
        size_t inside = size > 0 ? (size_t)size : 0;
        char* region = malloc(inside + 2 * kGuard);
        char* xml = strcmp(argv[4], "NULL") ? ReadText(argv[4]) : NULL;
        if (!region || (!xml && strcmp(argv[4], "NULL"))) return 2;
        memset(region, 'U', inside + 2 * kGuard);
        int nullOut = argc > 6 && !strcmp(argv[6], "nullout");
        int r = checkExpire(xml, nullOut ? NULL : region + kGuard, size);
        WriteFile(outFile, region, inside + 2 * kGuard);
        printf("%d\n", r);
        free(region);
        free(xml);
        return 0;
    }
    if (!strcmp(command, "threads")) return Threads(lib, outFile, argc, argv);
    return 2;
}
