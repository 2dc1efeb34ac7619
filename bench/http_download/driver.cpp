// Downloads one page of the CA server emulator to a file with THTTP or TWinHTTP and prints the bytes
// and the seconds it took; bench/http_download.sh runs it under /usr/bin/time beside curl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/ProgramFacts.h"
#include "http/class_http.h"
#include "http/class_winhttp.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s thttp|twinhttp host port page\n", argv[0]);
        return 2;
    }
    RegisterProgramFacts();
    std::string kind = argv[1];
    std::unique_ptr<TAllHTTP> client;
    if (kind == "thttp")
        client = std::make_unique<THTTP>(false, 0);
    else
        client = std::make_unique<TWinHTTP>(false);
    if (client->Connect(argv[2], std::atoi(argv[3])) != 0) {
        std::fprintf(stderr, "connect: %s\n", client->GetLastErrorText().c_str());
        return 1;
    }
    client->SetDownloadFile("C:\\bench-download.bin");
    auto start = std::chrono::steady_clock::now();
    int r = client->ExecuteRequest(argv[4], HTTP_METHOD_GET, nullptr, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r != 0) {
        std::fprintf(stderr, "download: %d %s\n", r, client->GetLastErrorText().c_str());
        return 1;
    }
    std::printf("%d %.6f\n", client->GetResponseSize(), seconds);
    return 0;
}
