#include "web/regex_meter.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <dlfcn.h>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

namespace tamsel::web {
namespace {

thread_local RegexMeter* meterOfThread = nullptr;

// PCRE2's own functions, behind the ones this file exports.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using matchFn = int (*)(const pcre2_code_16*, PCRE2_SPTR16, PCRE2_SIZE, PCRE2_SIZE, uint32_t, pcre2_match_data_16*,
                        pcre2_match_context_16*);
using compileFn = pcre2_code_16* (*)(PCRE2_SPTR16, PCRE2_SIZE, uint32_t, int*, PCRE2_SIZE*, pcre2_compile_context_16*);
using freeFn = void (*)(pcre2_code_16*);

matchFn realMatch() {
    static const auto f = next<matchFn>("pcre2_match_16");
    return f;
}
compileFn realCompile() {
    static const auto f = next<compileFn>("pcre2_compile_16");
    return f;
}
freeFn realFree() {
    static const auto f = next<freeFn>("pcre2_code_free_16");
    return f;
}

// The limit a metered match is tried with first; most of the library's
// matches take a few units.
constexpr long long firstLimit = 16;
constexpr long long limitGrowth = 4;

// The match limit PCRE2 was built with, which every unmetered match has.
long long defaultMatchLimit() {
    static const long long limit = [] {
        uint32_t value = 10'000'000;
        pcre2_config_16(PCRE2_CONFIG_MATCHLIMIT, &value);
        return static_cast<long long>(value);
    }();
    return limit;
}

// A match context of the thread's own, for a caller that passes none.
struct ownContext {
    pcre2_match_context_16* context = pcre2_match_context_create_16(nullptr);
    ~ownContext() { pcre2_match_context_free_16(context); }
};

std::uint64_t patternHash(PCRE2_SPTR16 pattern, PCRE2_SIZE length, uint32_t options) {
    std::uint64_t h = 14695981039346656037ull ^ options;
    for (PCRE2_SIZE i = 0; i < length; ++i) h = (h ^ pattern[i]) * 1099511628211ull;
    return h;
}

}  // namespace

RegexMeter::RegexMeter(long long& left) : left_(left), outer_(meterOfThread) { meterOfThread = this; }
RegexMeter::~RegexMeter() { meterOfThread = outer_; }

RegexMeter* RegexMeter::current() { return meterOfThread; }

void RegexMeter::newLine() { compiledInLine_.clear(); }

void RegexMeter::spend(long long units) { left_ -= units; }

void RegexMeter::compiled(const void* code, std::uint64_t hash, long long units) {
    long long charge = units * compileCostPerUnit;
    if (!compiledInLine_.insert(hash).second) charge += compileAgainInALineCost;
    compiledHere_[code] = {charge, false};
}

void RegexMeter::matched(const void* code) {
    if (const auto it = compiledHere_.find(code); it != compiledHere_.end()) it->second.matched = true;
}

void RegexMeter::freed(const void* code) {
    const auto it = compiledHere_.find(code);
    if (it == compiledHere_.end()) return;
    if (it->second.matched) spend(it->second.charge);
    compiledHere_.erase(it);
}

}  // namespace tamsel::web

using tamsel::web::RegexMeter;

extern "C" {

pcre2_code_16* pcre2_compile_16(PCRE2_SPTR16 pattern, PCRE2_SIZE length, uint32_t options, int* error,
                                PCRE2_SIZE* errorOffset, pcre2_compile_context_16* context) {
    auto* code = tamsel::web::realCompile()(pattern, length, options, error, errorOffset, context);
    auto* meter = RegexMeter::current();
    if (code == nullptr || meter == nullptr) return code;
    if (length == PCRE2_ZERO_TERMINATED)
        length = std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(pattern));
    meter->compiled(code, tamsel::web::patternHash(pattern, length, options), static_cast<long long>(length));
    return code;
}

void pcre2_code_free_16(pcre2_code_16* code) {
    if (auto* meter = RegexMeter::current(); meter != nullptr && code != nullptr) meter->freed(code);
    tamsel::web::realFree()(code);
}

int pcre2_match_16(const pcre2_code_16* code, PCRE2_SPTR16 subject, PCRE2_SIZE length, PCRE2_SIZE start,
                   uint32_t options, pcre2_match_data_16* data, pcre2_match_context_16* context) {
    auto* meter = RegexMeter::current();
    if (meter == nullptr) return tamsel::web::realMatch()(code, subject, length, start, options, data, context);
    if (meter->ranOut() || meter->left() <= 0) {
        meter->runOut();
        return PCRE2_ERROR_NOMATCH;
    }
    meter->matched(code);
    if (context == nullptr) {
        thread_local tamsel::web::ownContext own;
        context = own.context;
    }
    const long long libraryLimit = tamsel::web::defaultMatchLimit();
    long long spent = 0;
    for (long long limit = tamsel::web::firstLimit;; limit *= tamsel::web::limitGrowth) {
        limit = std::min(limit, libraryLimit);
        const long long allowed = std::min(limit, meter->left() - spent);
        if (allowed <= 0) {
            meter->spend(spent);
            meter->runOut();
            return PCRE2_ERROR_NOMATCH;
        }
        pcre2_set_match_limit_16(context, static_cast<uint32_t>(allowed));
        const int result = tamsel::web::realMatch()(code, subject, length, start, options, data, context);
        // The first match on a thread that overflows PCRE2's own machine
        // stack makes Qt give the thread a larger one and run the match
        // again: only that run is charged, as on a thread that has one.
        if (result == PCRE2_ERROR_JIT_STACKLIMIT) return result;
        spent += allowed;
        if (result != PCRE2_ERROR_MATCHLIMIT) {
            meter->spend(spent);
            return result;
        }
        // At PCRE2's own limit the match fails as it would unmetered.
        if (allowed == libraryLimit) {
            meter->spend(spent);
            return result;
        }
        if (allowed < limit) {
            meter->spend(spent);
            meter->runOut();
            return PCRE2_ERROR_NOMATCH;
        }
    }
}

}  // extern "C"
