// One application form filled through Word.Application (SetCellText over the late-bound calls: 20 cells
// across its tables, then SaveAs RTF and Close) against the same fill by a Python script written
// directly against the office's bridge (bench/word_fill/word_fill.py), driving the same office process.
// The script keeps its connection across runs and times itself, so neither side pays a start; each
// iteration runs both, in turn. The time shown is ours; script_ms is the script's median and
// speed_vs_script the median of the script's time over ours per pair (1.0: as fast as the script).
// OfficeStart is the office's own start (Word.Application's first creation), apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Wordlib.h"
#include "bench_root.h"
#include "common/ComObj.h"
#include "common/Encoding.h"
#include "common/ProgramFacts.h"
#include "platform/win32.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Cell {
    int table, row, cell;
    const char* text;  // UTF-8
};
// The registration form's person, organisation and key cells.
constexpr Cell kCells[] = {
        {2, 1, 2, "Иванов"},          {2, 2, 2, "Иван"},           {2, 3, 2, "Иванович"},
        {2, 4, 2, "Инженер"},         {2, 5, 2, "Служба связи"},   {2, 6, 2, "ОАО Омра"},
        {2, 7, 2, "7701234567"},      {2, 8, 2, "770101001"},      {2, 9, 2, "Москва"},
        {2, 10, 2, "ул. Пути, 1"},    {2, 11, 2, "ivanov@example"}, {2, 12, 2, "+7 495 000-00-00"},
        {3, 1, 2, "4509 123456"},     {3, 2, 2, "01.02.2010"},     {3, 3, 2, "ОВД Центральный"},
        {3, 4, 2, "123-456-789 01"},  {3, 5, 2, "Начальник"},      {5, 1, 2, "ГОСТ Р 34.10-2012"},
        {5, 1, 3, "256"},             {7, 2, 2, "0123456789ABCDEF"},
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The Python script, connected to the office: one fill per line written, its seconds read back.
class Script {
public:
    Script(const std::string& pipe, const std::string& cells) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = ULKO_WORD_FILL;
        const char* argv[] = {"/usr/bin/python3", script.c_str(), pipe.c_str(), cells.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Script() {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    double Fill(const std::string& source, const std::string& saved) {
        std::fprintf(to_, "%s\t%s\n", source.c_str(), saved.c_str());
        std::fflush(to_);
        double seconds = -1;
        if (std::fscanf(from_, "%lf", &seconds) != 1) return -1;
        return seconds;
    }

private:
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// The root with the form in C:\forms, the office started, and the script's cell list.
struct Setup {
    BenchRoot root;
    std::string forms;
    std::string cells;
    std::vector<double> starts;
    Setup() {
        RegisterProgramFacts();
        if (FAILED(CoInitialize(nullptr))) std::abort();
        forms = std::string(platform::SystemRootDir()) + "/c/forms";
        fs::create_directories(forms);
        fs::copy_file(ULKO_WORD_FORM, forms + "/registration.doc");
        cells = root.base + "/cells.tsv";
        std::ofstream list(cells);
        for (const Cell& c : kCells) list << c.table << '\t' << c.row << '\t' << c.cell << '\t' << c.text << '\n';
    }
};
Setup& Made() {
    return Kept<Setup>();
}

// Word.Application's first creation starts the office: each round ends the office first.
void OfficeStart(benchmark::State& state) {
    Made();
    for (auto _ : state) {
        EndOfficeForTests();
        const auto start = Clock::now();
        CreateOleObject("Word.Application").OleProcedure("Quit");
        state.SetIterationTime(Seconds(start));
    }
}

// Ours: the form opened, its cells written one SetCellText each, saved as RTF and closed.
double FillOurs(Variant& word, const std::vector<std::string>& texts, const std::string& saved) {
    const auto start = Clock::now();
    Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", AnsiString("C:\\forms\\registration.doc"));
    for (std::size_t i = 0; i < std::size(kCells); ++i)
        if (!SetCellText(doc, kCells[i].table, kCells[i].cell, kCells[i].row, texts[i].c_str())) std::abort();
    doc.OleProcedure("SaveAs", AnsiString(saved), 6);  // wdFormatRTF
    doc.OleProcedure("Close", false);
    return Seconds(start);
}

void FillForm(benchmark::State& state) {
    Setup& made = Made();
    Variant word = CreateOleObject("Word.Application");
    Script script(OfficePipeName(), made.cells);
    std::vector<std::string> texts;
    for (const Cell& c : kCells) texts.push_back(Cp1251(c.text));
    const std::string source = made.forms + "/registration.doc";
    // One untimed fill each: the office's first document and the script's first calls.
    FillOurs(word, texts, "C:\\forms\\ours.rtf");
    script.Fill(source, made.forms + "/script.rtf");
    std::vector<double> ours, theirs, ratios;
    int round = 0;
    for (auto _ : state) {
        double b = round % 2 ? script.Fill(source, made.forms + "/script.rtf") : 0;
        const double a = FillOurs(word, texts, "C:\\forms\\ours.rtf");
        if (round % 2 == 0) b = script.Fill(source, made.forms + "/script.rtf");
        if (b <= 0) {
            state.SkipWithError("the script failed");
            break;
        }
        state.SetIterationTime(a);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b / a);
        ++round;
    }
    word.OleProcedure("Quit");
    state.counters["ours_median_ms"] = Median(ours) * 1000;
    state.counters["script_ms"] = Median(theirs) * 1000;
    state.counters["speed_vs_script"] = Median(ratios);
    // Both saved forms, as a check that the two did the same work.
    state.counters["ours_rtf_bytes"] = static_cast<double>(fs::file_size(made.forms + "/ours.rtf"));
    state.counters["script_rtf_bytes"] = static_cast<double>(fs::file_size(made.forms + "/script.rtf"));
}

BENCHMARK(OfficeStart)->UseManualTime()->Iterations(Rounds(3))->Unit(benchmark::kMillisecond);
BENCHMARK(FillForm)->UseManualTime()->Iterations(Rounds(41))->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_MAIN();
