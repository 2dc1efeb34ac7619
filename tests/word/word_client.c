/* A sibling program of the form exports: loads the exports library with dlopen and fills one form with
 * the data the Word tests expect (the same as their Subject() and Data()), handing Word back at the end.
 * Usage: word_client LIBRARY reg|rr|rd TEMPLATE SAVE BARCODE
 *        word_client LIBRARY null TEMPLATE
 * It prints the result and then the error buffer. null calls each export with a NULL subject, form,
 * template and err in turn and prints each result and buffer on a line of its own. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <uchar.h>

#include "ulko/exports.h"

typedef unsigned char (*RegFn)(const ULKO_CERT_PARAM*, const ULKO_REQUEST_PARAM*, const char*, const char*,
                               unsigned char, unsigned char, const char*, char*);
typedef unsigned char (*RevokeFn)(const ULKO_CERT_PARAM*, const ULKO_REQUEST_PARAM*, const char*, const char*,
                                  unsigned char, const char*, char*);

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    RegFn reg = (RegFn)dlsym(lib, "MakeRequestOLE");
    RevokeFn rr = (RevokeFn)dlsym(lib, "MakeRequestOLESimpleRR");
    RevokeFn rd = (RevokeFn)dlsym(lib, "MakeRequestOLESimpleRD");
    if (!reg || !rr || !rd) return 2;

    ULKO_CERT_PARAM subject = {u"Иванов Иван Иванович", u"ivanov@example.ru", u"АО Вагон", u"Служба связи",
                               u"Инженер", u"Москва", u"77 г. Москва", u"4711", u"0A1B2C3D"};
    ULKO_REQUEST_PARAM form;
    memset(&form, 0, sizeof form);
    form.OrgName = u"Акционерное общество «Вагон»";
    form.SignerTitle = u"Главный инженер";
    form.HeadTitle = u"Генеральный директор";
    form.SignerName = u"Петров Пётр Петрович";
    form.HeadName = u"Сидоров Семён Ильич";
    form.UserName = u"Кузнецова Анна Сергеевна";
    form.HeadBasis = u"Устав";
    form.PassportNumber = u"4510 123456";
    form.PassportIssuer = u"ОВД района Арбат";
    form.PassportDate = u"01.02.2010";
    form.Reason = "\xca\xee\xec\xef\xf0\xee\xec\xe5\xf2\xe0\xf6\xe8\xff \xea\xeb\xfe\xf7\xe0"; /* cp1251 */
    form.RequestText = "MIIBrequestBase64";

    char err[ULKO_ERROR_TEXT_SIZE] = "";
    if (strcmp(argv[2], "null") == 0) {
        const char* t = argv[3];
        printf("%d|", reg(NULL, &form, NULL, t, 0, 1, "", err));
        printf("%s\n", err);
        err[0] = '\0';
        printf("%d|", rr(&subject, NULL, NULL, t, 1, "", err));
        printf("%s\n", err);
        err[0] = '\0';
        printf("%d|", rd(&subject, &form, NULL, NULL, 1, "", err));
        printf("%s\n", err);
        err[0] = '\0';
        printf("%d|", reg(&subject, &form, NULL, t, 0, 1, "", NULL));
        printf("%s\n", err);
        return 0;
    }
    if (argc < 6) return 2;
    unsigned char ok = 0;
    if (strcmp(argv[2], "reg") == 0) ok = reg(&subject, &form, argv[4], argv[3], 0, 1, argv[5], err);
    else if (strcmp(argv[2], "rr") == 0) ok = rr(&subject, &form, argv[4], argv[3], 1, argv[5], err);
    else ok = rd(&subject, &form, argv[4], argv[3], 1, argv[5], err);
    printf("%d\n%s", ok, err);
    return 0;
}
