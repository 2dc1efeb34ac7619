/* A sibling program: loads the exports library with dlopen, finds its certificate in the user's
 * personal store by SHA-1 thumbprint and calls SignLow, from one thread or several at once.
 * Usage: sign_client LIBRARY THUMBPRINT DATAFILE PREFIX [--pin PIN] [--detached] [--ts] [--ocsp]
 *        [--period] [--cache] [--threads N] [--null out|outLength|cert|errorText]
 * For call i it writes PREFIX<i>.p7s (the message), PREFIX<i>.txt (the error buffer afterwards, which
 * starts as "untouched") and PREFIX<i>.log (the progress texts), and prints "<i> <result> <length>".
 * The library may not change its host's core-dump settings: the program ends with 9 when they differ
 * after the calls from what they were before the library was loaded. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ulko/exports.h"

typedef int (*SignLowFn)(const unsigned char*, uint32_t, unsigned char**, uint32_t*, ULKO_CERT, const char*,
                         unsigned char, unsigned char, unsigned char, unsigned char, unsigned char, char*,
                         ULKO_SIGN_PROGRESS);
typedef void* (*LocalFreeFn)(void*);
typedef ULKO_STORE (*OpenStoreFn)(uintptr_t, const char*);
typedef ULKO_CERT (*EnumFn)(ULKO_STORE, ULKO_CERT);
typedef int (*PropertyFn)(ULKO_CERT, uint32_t, void*, uint32_t*);
typedef int (*FreeCertFn)(ULKO_CERT);
typedef int (*CloseStoreFn)(ULKO_STORE, uint32_t);

static SignLowFn signLow;
static LocalFreeFn localFree;
static ULKO_CERT cert;
static unsigned char* data;
static uint32_t dataLength;
static const char* prefix;
static const char* pin;
static unsigned char detached, addTs, addOcsp, period, cacheKey;
static char nullArgs[256] = ",";

/* Whether the command line asked for that argument to be passed as NULL. */
static int IsNull(const char* name) {
    char key[64];
    snprintf(key, sizeof key, ",%s,", name);
    return strstr(nullArgs, key) != NULL;
}

static _Thread_local FILE* progressLog;

static void Progress(const char* text, int value) {
    if (progressLog) fprintf(progressLog, "%s|%d\n", text, value);
}

static void WriteFile(const char* path, const void* bytes, size_t length) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(bytes, 1, length, f);
    fclose(f);
}

static void* SignOnce(void* arg) {
    long index = (long)(intptr_t)arg;
    char path[4096];
    snprintf(path, sizeof path, "%s%ld.log", prefix, index);
    progressLog = fopen(path, "w");
    char errorText[ULKO_ERROR_TEXT_SIZE];
    strcpy(errorText, "untouched");
    unsigned char* out = NULL;
    uint32_t outLength = 0;
    int r = signLow(data, dataLength, IsNull("out") ? NULL : &out, IsNull("outLength") ? NULL : &outLength,
                    IsNull("cert") ? NULL : cert, pin, addTs, addOcsp, detached, period, cacheKey,
                    IsNull("errorText") ? NULL : errorText, Progress);
    fclose(progressLog);
    snprintf(path, sizeof path, "%s%ld.txt", prefix, index);
    WriteFile(path, errorText, strlen(errorText));
    if (out) {
        snprintf(path, sizeof path, "%s%ld.p7s", prefix, index);
        WriteFile(path, out, outLength);
        localFree(out);
    }
    printf("%ld %d %u\n", index, r, (unsigned)outLength);
    return NULL;
}

static int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    /* A host that would dump core, so that a library turning dumps off shows. */
    struct rlimit before;
    if (getrlimit(RLIMIT_CORE, &before) != 0) return 8;
    if (before.rlim_cur == 0 && before.rlim_max != 0) {
        before.rlim_cur = before.rlim_max < (1u << 20) ? before.rlim_max : (1u << 20);
        if (setrlimit(RLIMIT_CORE, &before) != 0) return 8;
    }
    const int dumpableBefore = prctl(PR_GET_DUMPABLE);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    signLow = (SignLowFn)dlsym(lib, "SignLow");
    localFree = (LocalFreeFn)dlsym(lib, "LocalFree");
    OpenStoreFn openStore = (OpenStoreFn)dlsym(lib, "CertOpenSystemStoreA");
    EnumFn enumCerts = (EnumFn)dlsym(lib, "CertEnumCertificatesInStore");
    PropertyFn property = (PropertyFn)dlsym(lib, "CertGetCertificateContextProperty");
    FreeCertFn freeCert = (FreeCertFn)dlsym(lib, "CertFreeCertificateContext");
    CloseStoreFn closeStore = (CloseStoreFn)dlsym(lib, "CertCloseStore");
    if (!signLow || !localFree || !openStore || !enumCerts || !property || !freeCert || !closeStore) return 4;

    int threads = 1;
    for (int i = 5; i < argc; ++i) {
        if (!strcmp(argv[i], "--pin") && i + 1 < argc) pin = argv[++i];
        else if (!strcmp(argv[i], "--detached")) detached = 1;
        else if (!strcmp(argv[i], "--ts")) addTs = 1;
        else if (!strcmp(argv[i], "--ocsp")) addOcsp = 1;
        else if (!strcmp(argv[i], "--period")) period = 1;
        else if (!strcmp(argv[i], "--cache")) cacheKey = 1;
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--null") && i + 1 < argc && strlen(nullArgs) + strlen(argv[i + 1]) + 2 < sizeof nullArgs) {
            strcat(nullArgs, argv[++i]);
            strcat(nullArgs, ",");
        }
        else return 2;
    }

    unsigned char wanted[20];
    if (strlen(argv[2]) != 40) return 2;
    for (int i = 0; i < 20; ++i) wanted[i] = (unsigned char)(Hex(argv[2][2 * i]) << 4 | Hex(argv[2][2 * i + 1]));
    ULKO_STORE store = openStore(0, "MY");
    if (!store) return 5;
    for (ULKO_CERT c = enumCerts(store, NULL); c; c = enumCerts(store, c)) {
        unsigned char hash[20];
        uint32_t size = sizeof hash;
        if (property(c, 3, hash, &size) && size == 20 && !memcmp(hash, wanted, 20)) {
            cert = c;
            break;
        }
    }
    if (!cert) return 6;

    FILE* f = fopen(argv[3], "rb");
    if (!f) return 7;
    static unsigned char buffer[1 << 20];
    dataLength = (uint32_t)fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    data = buffer;
    prefix = argv[4];

    pthread_t ids[64];
    if (threads < 1 || threads > 64) return 2;
    for (long i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, SignOnce, (void*)(intptr_t)i);
    for (long i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    freeCert(cert);
    closeStore(store, 0);
    struct rlimit after;
    if (getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != before.rlim_cur || after.rlim_max != before.rlim_max ||
        prctl(PR_GET_DUMPABLE) != dumpableBefore)
        return 9;
    return 0;
}
