// The demangler's own cost, for comparison with the Python module: per name a
// new Demangler, parse, and Node::toString of the root, over every name of a
// corpus, repeated until a minimum time has passed.
//
//   ravel_bench_raw CORPUS.tsv [MIN_SECONDS [ROUNDS]]
//
// Prints "raw_ns_per_name=X" (the best of ROUNDS measurements) and
// "names=N" on stdout.
#include <llvm/Demangle/MicrosoftDemangle.h>
#include <llvm/Demangle/MicrosoftDemangleNodes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace ms = llvm::ms_demangle;

namespace {

// The second column of a tab-separated file with a header line.
std::vector<std::string> read_names(const char *path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(2);
    }
    std::vector<std::string> names;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t a = line.find('\t');
        if (a == std::string::npos)
            continue;
        size_t b = line.find('\t', a + 1);
        names.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    }
    return names;
}

// Keeps the renderings from being optimised away.
volatile size_t sink;

size_t one_pass(const std::vector<std::string> &names) {
    size_t total = 0;
    for (const std::string &name : names) {
        ms::Demangler d;
        std::string_view view(name);
        ms::SymbolNode *root = d.parse(view);
        if (root != nullptr && !d.Error)
            total += root->toString(ms::OF_Default).size();
    }
    return total;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS.tsv [MIN_SECONDS [ROUNDS]]\n";
        return 2;
    }
    std::vector<std::string> names = read_names(argv[1]);
    double min_seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (names.empty() || min_seconds <= 0 || rounds < 1) {
        std::cerr << "nothing to measure\n";
        return 2;
    }

    using clock = std::chrono::steady_clock;
    sink = one_pass(names); // warm-up
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        size_t passes = 0;
        auto start = clock::now();
        double elapsed = 0;
        do {
            sink = sink + one_pass(names);
            ++passes;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < min_seconds);
        double ns = elapsed * 1e9 / static_cast<double>(passes * names.size());
        if (r == 0 || ns < best)
            best = ns;
    }
    std::printf("raw_ns_per_name=%.1f\nnames=%zu\n", best, names.size());
    return 0;
}
