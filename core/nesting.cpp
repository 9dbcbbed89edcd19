#include "nesting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "memory.h"

namespace drem {

namespace {

using arma::u64;
using arma::uword;

constexpr uword bits_per_word = 64;
// Lines whose presence bits are gathered at a time: the block's bit masks stay
// in cache while the table is read column by column, in its storage order.
constexpr uword block_lines = 1024;

bool is_present(double value) { return std::isfinite(value) && value > 0.0; }

// Presence of lines first ... first + count - 1 as bit masks of `words` 64-bit
// words per line: code k of line first + r is bit k % 64 of
// masks[r * words + k / 64].
void mark_presence(const arma::mat& codes, uword first, uword count, uword words,
                   std::vector<u64>& masks) {
  std::fill_n(masks.begin(), count * words, u64{0});
  for (uword k = 0; k < codes.n_cols; ++k) {
    const double* column = codes.colptr(k) + first;
    u64* word = masks.data() + k / bits_per_word;
    const uword shift = k % bits_per_word;
    for (uword r = 0; r < count; ++r) word[r * words] |= u64{is_present(column[r])} << shift;
  }
}

// The codes set in one line's mask, ascending, into `present` (reused per line).
void list_present(const u64* mask, uword words, std::vector<uword>& present) {
  present.clear();
  for (uword w = 0; w < words; ++w) {
    for (u64 bits = mask[w]; bits != 0; bits &= bits - 1) {
      present.push_back(w * bits_per_word + static_cast<uword>(__builtin_ctzll(bits)));
    }
  }
}

// One line's counts: +1 at (a, a) for each present code a and at (b, a) for
// each later present code b. Only the lower triangle is counted.
void count_line(const std::vector<uword>& present, arma::Mat<u64>& lower) {
  for (std::size_t a = 0; a < present.size(); ++a) {
    u64* column = lower.colptr(present[a]);
    for (std::size_t b = a; b < present.size(); ++b) ++column[present[b]];
  }
}

// Counts for tables of at most 64 codes, without a branch per count: a line's
// presence row (one 0/1 byte per code) is added to the byte counters of each
// code present on it, a few vector additions per present code. The byte
// counters are emptied into the counts before they can wrap.
class ByteCounts {
 public:
  explicit ByteCounts(arma::Mat<u64>& cooc) : cooc_(cooc), counters_(cooc.n_cols * row_bytes) {}

  void add_line(u64 mask) {
    const std::array<u64, 256>& spread = byte_spread();
    unsigned char row[row_bytes];
    for (uword b = 0; b < row_bytes / 8; ++b) {
      std::memcpy(row + 8 * b, &spread[(mask >> (8 * b)) & 0xff], 8);
    }
    for (u64 bits = mask; bits != 0; bits &= bits - 1) {
      unsigned char* counters = counters_.data() + __builtin_ctzll(bits) * row_bytes;
      for (uword m = 0; m < row_bytes; ++m) counters[m] += row[m];
    }
    if (++lines_ == max_lines) flush();
  }

  // Adds the byte counters into the counts and empties them.
  void flush() {
    for (uword a = 0; a < cooc_.n_cols; ++a) {
      const unsigned char* counters = counters_.data() + a * row_bytes;
      for (uword m = 0; m < cooc_.n_rows; ++m) cooc_.at(m, a) += counters[m];
    }
    std::fill(counters_.begin(), counters_.end(), 0);
    lines_ = 0;
  }

 private:
  static constexpr uword row_bytes = bits_per_word;
  static constexpr uword max_lines = 255;  // a byte counter holds up to 255

  // Entry v: the 8 bits of v as 8 bytes 0 or 1, the lowest bit first in memory.
  static const std::array<u64, 256>& byte_spread() {
    static const std::array<u64, 256> spread = [] {
      std::array<u64, 256> table{};
      for (unsigned v = 0; v < 256; ++v) {
        unsigned char bytes[8];
        for (unsigned bit = 0; bit < 8; ++bit) bytes[bit] = (v >> bit) & 1;
        std::memcpy(&table[v], bytes, 8);
      }
      return table;
    }();
    return spread;
  }

  arma::Mat<u64>& cooc_;
  std::vector<unsigned char> counters_;  // code a's counter of code m at a * row_bytes + m
  uword lines_ = 0;
};

// K x K co-occurrence counts in one pass over the lines; the work per line is
// quadratic only in the number of codes present on it.
arma::Mat<u64> cooccurrence_counts(const arma::mat& codes) {
  const uword n_lines = codes.n_rows, n_codes = codes.n_cols;
  const uword words = (n_codes + bits_per_word - 1) / bits_per_word;
  // The counts, and for many codes their symmetric copy: a table of no lines
  // but many codes costs nothing and asks for K^2 counts.
  const std::size_t count_bytes = saturating_product(sizeof(u64), saturating_product(n_codes, n_codes));
  require_result_memory("nesting_candidates", count_bytes, count_bytes);
  arma::Mat<u64> counts(n_codes, n_codes, arma::fill::zeros);
  if (n_codes == 0) return counts;  // no line has a code; 2^40 lines may still be listed
  std::vector<u64> masks(std::min(n_lines, block_lines) * words);
  if (words == 1) {
    ByteCounts byte_counts(counts);
    for (uword first = 0; first < n_lines; first += block_lines) {
      const uword count = std::min(block_lines, n_lines - first);
      mark_presence(codes, first, count, words, masks);
      for (uword r = 0; r < count; ++r) byte_counts.add_line(masks[r]);
    }
    byte_counts.flush();
    return counts;
  }
  std::vector<uword> present;
  present.reserve(n_codes);
  for (uword first = 0; first < n_lines; first += block_lines) {
    const uword count = std::min(block_lines, n_lines - first);
    mark_presence(codes, first, count, words, masks);
    for (uword r = 0; r < count; ++r) {
      list_present(masks.data() + r * words, words, present);
      count_line(present, counts);
    }
  }
  return arma::symmatl(counts);
}

// Rows of column indices, collected in order.
struct IndexPairList {
  std::vector<u64> first, second;

  void append(uword a, uword b) {
    first.push_back(a);
    second.push_back(b);
  }

  arma::Mat<u64> matrix() const {
    return arma::join_rows(arma::Col<u64>(first), arma::Col<u64>(second));
  }
};

// Codes present on exactly the same lines (at least one), as rows (i, j), i < j.
arma::Mat<u64> duplicate_codes(const arma::Mat<u64>& cooc) {
  IndexPairList duplicates;
  for (uword i = 0; i < cooc.n_cols; ++i) {
    const u64 n = cooc.at(i, i);
    if (n == 0) continue;
    for (uword j = i + 1; j < cooc.n_cols; ++j) {
      if (cooc.at(i, j) == n && cooc.at(j, j) == n) duplicates.append(i, j);
    }
  }
  return duplicates.matrix();
}

}  // namespace

NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows) {
  // Written so that a NaN threshold fails too.
  if (!(threshold > 0.0 && threshold <= 1.0)) {
    throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
  }
  if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

  NestingCandidates result;
  result.cooccurrence = cooccurrence_counts(codes);
  const arma::Mat<u64>& cooc = result.cooccurrence;
  const u64 min_lines = std::max<u64>(static_cast<u64>(min_rows), 1);

  // Duplicates need no exclusion of their own: with identical presence,
  // shared == cooc(j, j), so the parent rule below rejects them both ways.
  IndexPairList pairs;
  std::vector<double> containment;
  for (uword sub = 0; sub < cooc.n_cols; ++sub) {
    const u64 n = cooc.at(sub, sub);
    if (n < min_lines) continue;
    const u64* shared_with = cooc.colptr(sub);  // symmetric: column sub is row sub
    for (uword parent = 0; parent < cooc.n_cols; ++parent) {
      const u64 shared = shared_with[parent];
      const double ratio = static_cast<double>(shared) / static_cast<double>(n);
      // Compared exactly: 19 of 20 lines meets a threshold of 0.95.
      if (parent != sub && ratio >= threshold && shared < cooc.at(parent, parent)) {
        pairs.append(sub, parent);
        containment.push_back(ratio);
      }
    }
  }
  result.pairs = pairs.matrix();
  result.containment = arma::vec(containment);
  result.duplicates = duplicate_codes(cooc);
  return result;
}

}  // namespace drem
