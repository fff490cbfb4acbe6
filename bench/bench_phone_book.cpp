// Reading a phone book and a recorded trace of N lines: the time per line stays flat as N
// grows (the complexity fit says O(N)), so a book of 100,000 entries loads in a fraction of
// a second.
#include <benchmark/benchmark.h>

#include <string>

#include "endpoint/replay.h"
#include "wire/phone_book.h"

namespace {

std::string book_of(int64_t n) {
    std::string text;
    for (int64_t i = 0; i < n; ++i)
        text += std::to_string(5000000 + i) + " host" + std::to_string(i) + ".example:" + std::to_string(1 + i % 65535) +
                "\n";
    return text;
}

void BM_PhoneBookParse(benchmark::State& state) {
    const std::string text = book_of(state.range(0));
    for (auto _ : state) {
        wire::PhoneBook book;
        std::string error;
        if (!book.parse(text, "bench", error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(book.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PhoneBookParse)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_TraceParse(benchmark::State& state) {
    std::string text = "# varnel line trace 1\n";
    for (int64_t i = 0; i < state.range(0); ++i) {
        std::string t = std::to_string(i / 1000) + "." + std::to_string(1000000000 + (i % 1000) * 1000000).substr(1);
        text += std::string(14 - std::min<size_t>(14, t.size()), ' ') + t;
        text += i % 2 ? " COM1 rx     41 'A'\n" : " COM1 tx     41 'A'\n";
    }
    for (auto _ : state) {
        endpoint::Recording rec;
        std::string error = endpoint::Recording::parse(text, "bench", 1, rec);
        if (!error.empty()) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(rec.events.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TraceParse)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

}  // namespace
