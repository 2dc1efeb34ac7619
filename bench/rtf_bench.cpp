// The RTF reader against unrtf: both read the same 20-page paper form of our own and write its plain
// text, each timed as a whole process (start, read, write, exit), run after run in turn. Prints each
// side's median wall time and their ratio (unrtf's over ours: above 1, ours is faster), and the same for
// a one-word document, which is each program's start-up and exit alone.
// Usage: rtf_bench [runs]  (default 21 each)
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test form's body twenty times, a page break between: its head (font and colour tables, the
// info group) once.
std::string TwentyPages(const std::string& form) {
    std::size_t body = form.find("\\pard");
    std::size_t end = form.rfind('}');
    std::string page = form.substr(body, end - body);
    std::string out = form.substr(0, body);
    for (int i = 0; i < 20; ++i) out += page + (i < 19 ? "\\page\r\n" : "");
    return out + "}\r\n";
}

struct Times {
    double wall = -1, cpu = -1;  // milliseconds; the CPU time is user and system together
};

// One run of the program, its output to the file; wall -1 when it fails.
Times TimeRun(const std::vector<std::string>& command, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    rusage usage{};
    bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned || wait4(pid, &status, 0, &usage) != pid) return {};
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    char folder[] = "/tmp/rtf_bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string dir = folder, form = dir + "/form.rtf", word = dir + "/word.rtf";
    std::string rtf = TwentyPages(ReadAll(ULKO_RTF_FORM));
    std::ofstream(form, std::ios::binary) << rtf;
    std::ofstream(word, std::ios::binary) << "{\\rtf1 a}";

    // Per measure: the form by ours and by unrtf, the one-word document by ours and by unrtf.
    std::vector<double> wall[4], cpu[4];
    for (int i = 0; i < runs; ++i) {
        Times t[4] = {TimeRun({ULKO_RTF_TEXT, form}, dir + "/ours.txt"), TimeRun({"unrtf", "--text", form}, dir + "/unrtf.txt"),
                      TimeRun({ULKO_RTF_TEXT, word}, "/dev/null"), TimeRun({"unrtf", "--text", word}, "/dev/null")};
        for (int k = 0; k < 4; ++k) {
            if (t[k].wall < 0) {
                std::fprintf(stderr, "rtf_bench: %s failed\n", k % 2 == 0 ? "rtf_text" : "unrtf --text (is unrtf installed?)");
                return 1;
            }
            wall[k].push_back(t[k].wall);
            cpu[k].push_back(t[k].cpu);
        }
    }
    // Both must have read the form: its Cyrillic table cell twenty times.
    std::string oursText = ReadAll(dir + "/ours.txt"), peerText = ReadAll(dir + "/unrtf.txt");
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string cell = "Серийный номер ключевого носителя";
    std::printf("form: %zu bytes, 20 pages; the cell \"%s\" read %d times by ours, %d by unrtf\n", rtf.size(),
                cell.c_str(), count(oursText, cell), count(peerText, cell));
    std::printf("medians of %d runs        rtf_text   unrtf --text   ratio\n", runs);
    const char* rows[] = {"20-page form, wall", "20-page form, CPU", "one-word document, wall", "one-word document, CPU"};
    for (int row = 0; row < 4; ++row) {
        const std::vector<double>* v = row % 2 == 0 ? wall : cpu;
        int doc = row < 2 ? 0 : 2;
        double a = Median(v[doc]), b = Median(v[doc + 1]);
        std::printf("%-24s %8.2f ms %11.2f ms %7.2f\n", rows[row], a, b, b / a);
    }
    std::remove((dir + "/ours.txt").c_str());
    std::remove((dir + "/unrtf.txt").c_str());
    std::remove(form.c_str());
    std::remove(word.c_str());
    rmdir(folder);
    return 0;
}
