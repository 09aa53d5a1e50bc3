// Oniguruma lives in this file alone (its header clashes with <regex.h>).
#include "ai/clip/tokenizer_regex.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <oniguruma.h>

namespace glimmerdeck::ai::clip {

// Finds the matches of a pattern with Oniguruma and reports them as pairs of byte offsets, begin
// and end. The constructor sets up the library once, compiles the pattern and throws if that
// fails, so a finished object has a usable handle. Searches take the lock of their own pattern, so
// different patterns can run at the same time. The destructor frees the handle.
struct TokenizerRegex::Impl {
  regex_t* re = nullptr;
  mutable std::mutex mutex;  // searches on one compiled pattern are serialised
  ~Impl() {
    if (re) onig_free(re);
  }
};

namespace {
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // Some messages quote a part of the pattern, which the library takes from info.
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}
}  // namespace

TokenizerRegex::TokenizerRegex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  init_onig();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl_->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // The exception destroys impl_, and a null handle keeps its destructor from calling onig_free.
    impl_->re = nullptr;
    throw std::runtime_error("invalid regex '" + std::string(pattern) + "': " + onig_message(rc, &info));
  }
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
TokenizerRegex::~TokenizerRegex() = default;

std::vector<std::pair<std::size_t, std::size_t>> TokenizerRegex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::lock_guard lock(impl_->mutex);
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t pos = 0;
  // Includes the end position, where a pattern may still match empty text.
  while (pos <= text.size()) {
    // The search starts at pos but gets the whole text, so lookbehind and anchors see what comes
    // before.
    int r = onig_search(impl_->re, start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or an error: no further match
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    out.emplace_back(b, e);
    if (e > b) {
      pos = e;
    } else {
      if (b >= text.size()) break;
      // Step over one whole UTF-8 sequence after an empty match.
      std::size_t next = b + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      // After an empty match in front of "é" at 0, the search resumes at 2.
      pos = next;
    }
    // The 0 frees the offset arrays and keeps the region for the next search; the 1 after the loop
    // frees the region as well.
    onig_region_free(region, 0);
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace glimmerdeck::ai::clip
