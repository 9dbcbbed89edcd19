#include "accumulation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "adjacency.h"
#include "memory.h"

namespace drem {

namespace {

constexpr const char* caller = "accumulate_networks";

// The lines in walk order, their codes as doubles, and where each
// conversation's run of them ends.
template <typename Code>
class Walk {
 public:
  Walk(const arma::Mat<Code>& codes, const arma::Col<arma::s64>& walk,
       const arma::Col<arma::s64>& conversation, const arma::Col<arma::s64>& unit)
      : codes_(codes), walk_(walk), conversation_(conversation), unit_(unit) {}

  arma::uword size() const { return codes_.n_rows; }
  arma::uword codes_per_line() const { return codes_.n_cols; }
  arma::uword unit(arma::uword position) const {
    return static_cast<arma::uword>(unit_[line(position)]);
  }
  // The codes of the line at `position` into c; false when it has none.
  bool read_codes(arma::uword position, double* c) const {
    const Code* source = codes_.memptr() + line(position);
    const arma::uword n = codes_.n_rows;
    bool any = false;
    for (arma::uword a = 0; a < codes_.n_cols; ++a) {
      c[a] = static_cast<double>(source[a * n]);
      any |= source[a * n] != 0;
    }
    return any;
  }
  // The codes of the lines at positions [first, first + count) as bits (at
  // most 64 presence codes). In table order a code's values lie together and
  // are taken code by code, a loop the compiler vectorises.
  void read_masks(arma::uword first, arma::uword count, std::uint64_t* masks) const {
    const arma::uword n = codes_.n_rows;
    if (walk_.n_elem != 0) {
      for (arma::uword i = 0; i < count; ++i) {
        const Code* source = codes_.memptr() + line(first + i);
        std::uint64_t mask = 0;
        for (arma::uword a = 0; a < codes_.n_cols; ++a) {
          mask |= std::uint64_t{source[a * n] != 0} << a;
        }
        masks[i] = mask;
      }
      return;
    }
    std::fill(masks, masks + count, 0);
    for (arma::uword a = 0; a < codes_.n_cols; ++a) {
      const Code* source = codes_.colptr(a) + first;
      for (arma::uword i = 0; i < count; ++i) masks[i] |= std::uint64_t{source[i] != 0} << a;
    }
  }
  // One past the last position of the conversation that starts at `begin`.
  arma::uword conversation_end(arma::uword begin) const {
    const arma::s64 id = conversation_[line(begin)];
    arma::uword end = begin + 1;
    while (end < size() && conversation_[line(end)] == id) ++end;
    return end;
  }

 private:
  arma::uword line(arma::uword position) const {
    return walk_.n_elem == 0 ? position : static_cast<arma::uword>(walk_[position]);
  }

  const arma::Mat<Code>& codes_;
  const arma::Col<arma::s64>& walk_;
  const arma::Col<arma::s64>& conversation_;
  const arma::Col<arma::s64>& unit_;
};

// Where the pairs (0, b), (1, b), ... of code b start in upper-triangle order.
inline double* pairs_of(double* target, arma::uword b) { return target + b * (b - 1) / 2; }

// target[pair(a, b)] += c[a]*c[b]. A code absent from the line gives only +0
// products, which change no sum: those blocks are skipped.
void add_products(const double* c, arma::uword k, double* target) {
  for (arma::uword b = 1; b < k; ++b) {
    if (c[b] == 0.0) continue;
    double* pair = pairs_of(target, b);
    for (arma::uword a = 0; a < b; ++a) pair[a] += c[a] * c[b];
  }
}

// network[pair(a, b)] += c[a]*s[b] + s[a]*c[b] - c[a]*c[b]. Where s[b] is 0
// so is c[b] (the window holds the line), and every term of the block is +0.
void add_response_values(const double* c, const double* s, arma::uword k, double* network) {
  for (arma::uword b = 1; b < k; ++b) {
    if (s[b] == 0.0) continue;
    double* pair = pairs_of(network, b);
    for (arma::uword a = 0; a < b; ++a) pair[a] += c[a] * s[b] + s[a] * c[b] - c[a] * c[b];
  }
}

// Folds one line's codes into the window's: the maximum of presence codes,
// the sum of values (in line order, from zero).
template <typename Code>
void fold_codes(const double* c, arma::uword k, double* s) {
  for (arma::uword a = 0; a < k; ++a) {
    if constexpr (std::is_same_v<Code, unsigned char>) {
      s[a] = std::max(s[a], c[a]);
    } else {
      s[a] += c[a];
    }
  }
}

// The first position of the window of `position` in a conversation that
// starts at `begin`: every earlier line with no window length.
arma::uword window_first(arma::uword begin, arma::uword position, int window) {
  const auto length = static_cast<arma::uword>(window);
  return window == 0 || position - begin < length ? begin : position + 1 - length;
}

// Scratch space of one walk: the current line's codes, a second line's codes,
// the window's codes, and two connection vectors.
struct Scratch {
  Scratch(arma::uword k, arma::uword pairs) : c(k), other(k), s(k), pooled(pairs), products(pairs) {}
  std::vector<double> c, other, s, pooled, products;
};

// Each model walks one conversation, positions [begin, end), adding its lines'
// values to their units' networks. Without a window length the window's fold is
// carried from line to line (the same operations, in the same order, as folding
// it afresh), otherwise refolded for every line.

// The window's codes s of every line with codes, folded as described above,
// handed with the line's own codes c to add(c, s, k, network of its unit): the
// response model and its directed form differ only in what they add.
template <typename Code, typename Add>
void walk_window_codes(const Walk<Code>& walk, arma::uword begin, arma::uword end, int window,
                       arma::mat& networks, Scratch& scratch, Add add) {
  const arma::uword k = walk.codes_per_line();
  double *c = scratch.c.data(), *s = scratch.s.data(), *other = scratch.other.data();
  std::fill(s, s + k, 0.0);
  for (arma::uword position = begin; position < end; ++position) {
    const bool has_codes = walk.read_codes(position, c);
    if (window == 0) fold_codes<Code>(c, k, s);
    // A line without codes adds nothing: every term has a factor of it.
    if (!has_codes) continue;
    if (window != 0) {
      std::fill(s, s + k, 0.0);
      for (arma::uword j = window_first(begin, position, window); j < position; ++j) {
        if (walk.read_codes(j, other)) fold_codes<Code>(other, k, s);
      }
      fold_codes<Code>(c, k, s);
    }
    add(c, s, k, networks.colptr(walk.unit(position)));
  }
}

template <typename Code>
void walk_response(const Walk<Code>& walk, arma::uword begin, arma::uword end, int window,
                   arma::mat& networks, Scratch& scratch) {
  walk_window_codes(walk, begin, end, window, networks, scratch, add_response_values);
}

// network[a + k*b] += s[a]*c[b]: the window's codes as grounds of each code
// on the line. A code absent from the line adds +0 to its whole column.
void add_directed_values(const double* c, const double* s, arma::uword k, double* network) {
  for (arma::uword b = 0; b < k; ++b) {
    if (c[b] == 0.0) continue;
    double* column = network + b * k;
    for (arma::uword a = 0; a < k; ++a) column[a] += s[a] * c[b];
  }
}

// The directed response model: the same windows, ordered pairs added.
template <typename Code>
void walk_directed(const Walk<Code>& walk, arma::uword begin, arma::uword end, int window,
                   arma::mat& networks, Scratch& scratch) {
  walk_window_codes(walk, begin, end, window, networks, scratch, add_directed_values);
}

template <typename Code>
void walk_pooled(const Walk<Code>& walk, arma::uword begin, arma::uword end, int window,
                 arma::mat& networks, Scratch& scratch) {
  const arma::uword k = walk.codes_per_line();
  std::vector<double>& pooled = scratch.pooled;
  double* c = scratch.c.data();
  std::fill(pooled.begin(), pooled.end(), 0.0);
  for (arma::uword position = begin; position < end; ++position) {
    if (window == 0) {
      if (walk.read_codes(position, c)) add_products(c, k, pooled.data());
    } else {
      std::fill(pooled.begin(), pooled.end(), 0.0);
      for (arma::uword j = window_first(begin, position, window); j <= position; ++j) {
        if (walk.read_codes(j, c)) add_products(c, k, pooled.data());
      }
    }
    double* network = networks.colptr(walk.unit(position));
    for (std::size_t q = 0; q < pooled.size(); ++q) network[q] += pooled[q];
  }
}

template <typename Code>
void walk_ema(const Walk<Code>& walk, arma::uword begin, arma::uword end, double alpha,
              arma::mat& networks, Scratch& scratch) {
  const arma::uword k = walk.codes_per_line();
  std::vector<double>&smoothed = scratch.pooled, &products = scratch.products;
  double* c = scratch.c.data();
  const double keep = 1.0 - alpha;
  for (arma::uword position = begin; position < end; ++position) {
    std::fill(products.begin(), products.end(), 0.0);
    if (walk.read_codes(position, c)) add_products(c, k, products.data());
    if (position == begin) {
      smoothed = products;
    } else {
      // x*alpha first, then (1 - alpha)*previous, then their sum.
      for (std::size_t q = 0; q < products.size(); ++q) {
        const double current = products[q] * alpha;
        smoothed[q] = current + keep * smoothed[q];
      }
    }
    double* network = networks.colptr(walk.unit(position));
    for (std::size_t q = 0; q < smoothed.size(); ++q) network[q] += smoothed[q];
  }
}

// The presence masks of the lines in walk order, read a block of positions
// ahead (positions are asked for in increasing order).
class MaskReader {
 public:
  explicit MaskReader(const Walk<unsigned char>& walk) : walk_(walk) {}

  std::uint64_t operator()(arma::uword position) {
    if (position < first_ || position - first_ >= count_) {
      first_ = position;
      count_ = std::min<arma::uword>(block, walk_.size() - position);
      walk_.read_masks(first_, count_, masks_.data());
    }
    return masks_[position - first_];
  }

 private:
  static constexpr arma::uword block = 1024;
  const Walk<unsigned char>& walk_;
  arma::uword first_ = 0, count_ = 0;
  std::array<std::uint64_t, block> masks_{};
};

// Presence codes of at most 64 codes walk as bit masks in the response model.
// Its values are 0/1 and their sums counts, exact in any order and grouping,
// so they are counted the fast way: as integers in buffers that stay in
// cache, for a few units at a time (slots), added to the networks when the
// slots are given up. A line adds one to pair (a, b) when one of the two
// codes is on the line and the other on it or in its window.

// The bits of a 4-bit pattern as four 0/1 counts, lowest bit first.
struct NibbleTable {
  constexpr NibbleTable() : bits() {
    for (unsigned pattern = 0; pattern < 16; ++pattern) {
      for (unsigned bit = 0; bit < 4; ++bit) bits[pattern][bit] = (pattern >> bit) & 1u;
    }
  }
  alignas(16) std::uint32_t bits[16][4];
};

constexpr NibbleTable nibbles;

// counts[0..4) += the bits of `pattern`.
inline void add_nibble(unsigned pattern, std::uint32_t* counts) {
#if defined(__SSE2__)
  auto* lanes = reinterpret_cast<__m128i*>(counts);
  const __m128i bits = _mm_load_si128(reinterpret_cast<const __m128i*>(nibbles.bits[pattern]));
  _mm_storeu_si128(lanes, _mm_add_epi32(_mm_loadu_si128(lanes), bits));
#else
  for (unsigned i = 0; i < 4; ++i) counts[i] += nibbles.bits[pattern][i];
#endif
}

// Counts of any number of codes as a k x k matrix per slot, in which row a
// counts the partners of code a: the line's codes are taken one by one, and
// a row takes its partners' bits four at a time, four counts per vector add.
// The work grows with the codes on a line, not with all pairs.
class RowCounts {
 public:
  // Two counts of at most this many lines sum below 2^32.
  static constexpr std::uint64_t max_lines = std::uint64_t{1} << 31;

  RowCounts(arma::uword k, std::size_t slots)
      : k_(k), stride_((k + 3) / 4 * 4), counts_(slots * k * stride_, 0) {}

  // A code of the line is not a partner of a later code of the line, so that
  // each pair is counted once.
  void count(std::size_t slot, std::uint64_t line, std::uint64_t window) {
    for (std::uint64_t rest = line; rest != 0; rest &= rest - 1) {
      const auto a = static_cast<unsigned>(__builtin_ctzll(rest));
      const std::uint64_t up_to_a = (std::uint64_t{2} << a) - 1;  // wraps to all bits at 63
      std::uint32_t* row = counts_.data() + (slot * k_ + a) * stride_;
      std::uint64_t partners = window & ~(line & up_to_a);
      for (arma::uword b = 0; b < stride_; b += 4, partners >>= 4) add_nibble(partners & 15u, row + b);
    }
  }

  // The slot's pairs into `pair` (added to it with `add`): (a, b) is the sum
  // of the counts of (a, b) and (b, a). The slot starts again from zero.
  template <typename T>
  void take(std::size_t slot, T* pair, bool add) {
    std::uint32_t* counts = counts_.data() + slot * k_ * stride_;
    for (arma::uword b = 1; b < k_; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++pair) {
        const T count = static_cast<T>(counts[a * stride_ + b] + counts[b * stride_ + a]);
        *pair = add ? static_cast<T>(*pair + count) : count;
      }
    }
    std::fill(counts, counts + k_ * stride_, 0u);
  }

 private:
  arma::uword k_, stride_;
  std::vector<std::uint32_t> counts_;
};

// Directed counts as a k x k matrix per slot, in which row b counts the
// grounds of response code b: each code of the line takes the window's bits
// (the line's own included), four counts per vector add.
class DirectedCounts {
 public:
  // A count gains at most one per line.
  static constexpr std::uint64_t max_lines = (std::uint64_t{1} << 32) - 1;

  DirectedCounts(arma::uword k, std::size_t slots)
      : k_(k), stride_((k + 3) / 4 * 4), counts_(slots * k * stride_, 0) {}

  void count(std::size_t slot, std::uint64_t line, std::uint64_t window) {
    for (std::uint64_t rest = line; rest != 0; rest &= rest - 1) {
      const auto b = static_cast<unsigned>(__builtin_ctzll(rest));
      std::uint32_t* row = counts_.data() + (slot * k_ + b) * stride_;
      std::uint64_t grounds = window;
      for (arma::uword a = 0; a < stride_; a += 4, grounds >>= 4) {
        add_nibble(grounds & 15u, row + a);
      }
    }
  }

  // The slot's ordered pairs into `pair` (added to it with `add`), (a, b) at
  // a + k*b; the slot starts again from zero.
  template <typename T>
  void take(std::size_t slot, T* pair, bool add) {
    std::uint32_t* counts = counts_.data() + slot * k_ * stride_;
    for (arma::uword b = 0; b < k_; ++b) {
      for (arma::uword a = 0; a < k_; ++a, ++pair) {
        const T count = static_cast<T>(counts[b * stride_ + a]);
        *pair = add ? static_cast<T>(*pair + count) : count;
      }
    }
    std::fill(counts, counts + k_ * stride_, 0u);
  }

 private:
  arma::uword k_, stride_;
  std::vector<std::uint32_t> counts_;
};

#if defined(__SSE2__)
// Counts of at most 16 codes as bytes in the networks' pair order, sixteen
// pairs to a vector: a line adds (line_a & window_b) | (window_a & line_b) to
// every pair (a, b) at once, without a branch per code (the window holds the
// line's codes). Each pair's byte picks its code's bit out of the mask's low
// or high byte, spread over the vector, with a constant selector.
class PairBytes {
 public:
  static constexpr arma::uword most_codes = 16;
  // A slot gains at most one per line.
  static constexpr std::uint64_t max_lines = 255;

  PairBytes(arma::uword k, std::size_t slots)
      : pairs_(network_pairs(k)), blocks_((pairs_ + 15) / 16),
        counts_(slots * blocks_, Block{_mm_setzero_si128()}) {
    std::vector<arma::uword> first, second;  // code a and code b of each pair (a, b)
    for (arma::uword b = 1; b < k; ++b) {
      for (arma::uword a = 0; a < b; ++a) {
        first.push_back(a);
        second.push_back(b);
      }
    }
    for (arma::uword start = 0; start < pairs_; start += 16) {
      selectors_.push_back({selector(first, start), selector(second, start)});
    }
  }

  void count(std::size_t slot, std::uint64_t line, std::uint64_t window) {
    const Spread lines = spread(line), windows = spread(window);
    Block* counts = counts_.data() + slot * blocks_;
    for (arma::uword j = 0; j < blocks_; ++j) {
      const Selectors& s = selectors_[j];
      const __m128i added = _mm_or_si128(
          _mm_and_si128(bits(lines, s.first), bits(windows, s.second)),
          _mm_and_si128(bits(windows, s.first), bits(lines, s.second)));
      counts[j].bytes = _mm_sub_epi8(counts[j].bytes, added);  // a set byte is -1
    }
  }

  // The slot's pairs into `pair` (added to it with `add`); the slot starts
  // again from zero.
  template <typename T>
  void take(std::size_t slot, T* pair, bool add) {
    Block* counts = counts_.data() + slot * blocks_;
    alignas(16) std::uint8_t bytes[16];
    for (arma::uword j = 0, p = 0; j < blocks_; ++j) {
      _mm_store_si128(reinterpret_cast<__m128i*>(bytes), counts[j].bytes);
      counts[j].bytes = _mm_setzero_si128();
      for (arma::uword i = 0; i < 16 && p < pairs_; ++i, ++p) {
        pair[p] = add ? static_cast<T>(pair[p] + bytes[i]) : static_cast<T>(bytes[i]);
      }
    }
  }

 private:
  // For each byte of a vector (a pair), its code's bit within the mask's low
  // byte and within its high byte (0 in the other), and the bit itself.
  struct BitSelector {
    __m128i low, high, bit;
  };
  struct Selectors {
    BitSelector first, second;  // of code a and of code b in pair (a, b)
  };
  struct Spread {
    __m128i low, high;  // the mask's low and high byte in every byte
  };
  struct Block {
    __m128i bytes;  // the counts of sixteen pairs
  };

  // The selector of codes[start, start + 16). Bytes past the last pair pick
  // nothing and match nothing (0 is never 1), so they never count.
  static BitSelector selector(const std::vector<arma::uword>& codes, arma::uword start) {
    alignas(16) std::uint8_t low[16] = {}, high[16] = {}, bit[16];
    for (arma::uword i = 0; i < 16; ++i) {
      bit[i] = 1;
      if (start + i >= codes.size()) continue;
      const arma::uword code = codes[start + i];
      bit[i] = static_cast<std::uint8_t>(1u << (code % 8));
      (code < 8 ? low : high)[i] = bit[i];
    }
    const auto load = [](const std::uint8_t* bytes) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    };
    return {load(low), load(high), load(bit)};
  }

  static Spread spread(std::uint64_t mask) {
    return {_mm_set1_epi8(static_cast<char>(mask & 0xFF)),
            _mm_set1_epi8(static_cast<char>((mask >> 8) & 0xFF))};
  }

  // 0xFF in each byte whose code's bit is set in the spread mask.
  static __m128i bits(const Spread& mask, const BitSelector& selector) {
    const __m128i picked = _mm_or_si128(_mm_and_si128(mask.low, selector.low),
                                        _mm_and_si128(mask.high, selector.high));
    return _mm_cmpeq_epi8(picked, selector.bit);
  }

  arma::uword pairs_, blocks_;
  std::vector<Selectors> selectors_;
  std::vector<Block> counts_;
};
#endif

// The counts (RowCounts or PairBytes) of the units whose lines are being
// walked, added to their networks (of element type T) when their slots are
// given up. A unit has one slot (its number modulo the slots), which it keeps
// until another unit needs it or a count could overflow: units seldom take
// turns on one slot, since a conversation's units are numbered together.
// A unit's network is written at its first addition, so the networks need
// not be zeroed first, and the networks of units without a line are zeroed at
// the end (finish): each network is written, not read, in most cases.
template <typename Counts, typename T>
class UnitCounts {
 public:
  UnitCounts(arma::uword k, arma::uword n_units) : counts_(k, slots), written_(n_units, 0) {
    units_.fill(none);
    lines_.fill(0);
  }

  // The slot of `unit` for one more line.
  std::size_t slot_of(arma::uword unit, arma::Mat<T>& networks) {
    const std::size_t slot = unit % slots;
    if (units_[slot] != unit || lines_[slot] == Counts::max_lines) {
      give_up(slot, networks);
      units_[slot] = unit;
    }
    ++lines_[slot];
    return slot;
  }

  void count(std::size_t slot, std::uint64_t line, std::uint64_t window) {
    counts_.count(slot, line, window);
  }

  // Adds every slot to the networks, then zeroes the networks of the units
  // that never had a slot.
  void finish(arma::Mat<T>& networks) {
    for (std::size_t slot = 0; slot < slots; ++slot) give_up(slot, networks);
    for (arma::uword unit = 0; unit < written_.size(); ++unit) {
      if (written_[unit] == 0) networks.col(unit).zeros();
    }
  }

 private:
  static constexpr std::size_t slots = 8;
  static constexpr arma::uword none = std::numeric_limits<arma::uword>::max();

  void give_up(std::size_t slot, arma::Mat<T>& networks) {
    const arma::uword unit = units_[slot];
    if (unit == none) return;
    counts_.take(slot, networks.colptr(unit), written_[unit] != 0);
    written_[unit] = 1;
    units_[slot] = none;
    lines_[slot] = 0;
  }

  Counts counts_;
  std::vector<unsigned char> written_;
  std::array<arma::uword, slots> units_;
  std::array<std::uint64_t, slots> lines_;
};

// The response model over presence masks. The masks of the lines before the
// current one in its window are kept in a ring of `window - 1` entries, or
// folded into one without a window length.
template <typename Counts, typename T>
void walk_response_masks(arma::uword begin, arma::uword end, int window,
                         const Walk<unsigned char>& walk, MaskReader& masks,
                         UnitCounts<Counts, T>& counts, arma::Mat<T>& networks) {
  // A window as long as the conversation holds every earlier line: the ring
  // would only be longer (and a very long window, too large to allocate).
  const auto asked = static_cast<arma::uword>(window);
  const arma::uword length = asked >= end - begin ? 0 : asked;
  // The oldest entry is overwritten; lines not read yet are 0, so the window
  // is the line OR the whole ring. The ring is read before the line is
  // stored into it: a load right after a narrower store to the same place
  // would wait for the store.
  const arma::uword earlier = length == 0 ? 0 : length - 1;
  std::vector<std::uint64_t> recent(std::max<arma::uword>(earlier, 1), 0);
  arma::uword next = 0;
  std::uint64_t every_earlier = 0;
  for (arma::uword position = begin; position < end; ++position) {
    const std::uint64_t line = masks(position);
    std::uint64_t in_window = line;
    if (length == 0) {
      in_window = every_earlier |= line;
    } else if (earlier != 0) {
      for (const std::uint64_t mask : recent) in_window |= mask;
      recent[next] = line;
      next = next + 1 == earlier ? 0 : next + 1;
    }
    // A line without codes adds nothing.
    if (line == 0) continue;
    counts.count(counts.slot_of(walk.unit(position), networks), line, in_window);
  }
}

template <typename Counts, typename T>
void accumulate_masks_in(const Walk<unsigned char>& lines, int window, arma::Mat<T>& networks) {
  UnitCounts<Counts, T> counts(lines.codes_per_line(), networks.n_cols);
  MaskReader masks(lines);
  for (arma::uword begin = 0, end = 0; begin < lines.size(); begin = end) {
    end = lines.conversation_end(begin);
    walk_response_masks(begin, end, window, lines, masks, counts, networks);
  }
  counts.finish(networks);
}

// The response model over the presence masks of every conversation, into
// networks of any content: every pair at once for few codes, the codes of
// each line one by one for more.
template <typename T>
void accumulate_masks(const Walk<unsigned char>& lines, int window, arma::Mat<T>& networks) {
#if defined(__SSE2__)
  if (lines.codes_per_line() <= PairBytes::most_codes) {
    accumulate_masks_in<PairBytes>(lines, window, networks);
    return;
  }
#endif
  accumulate_masks_in<RowCounts>(lines, window, networks);
}

// Whether every index lies in [0, limit): one pass, no temporaries (negative
// values become large unsigned ones).
bool all_below(const arma::Col<arma::s64>& indices, arma::uword limit) {
  arma::uword largest = 0;
  for (const arma::s64 index : indices) largest = std::max(largest, static_cast<arma::uword>(index));
  return indices.n_elem == 0 || largest < limit;
}

void check_arguments(arma::uword n, const arma::Col<arma::s64>& walk,
                     const arma::Col<arma::s64>& conversation, const arma::Col<arma::s64>& unit,
                     arma::uword n_units, const AccumulationSettings& settings) {
  if ((walk.n_elem != 0 && walk.n_elem != n) || conversation.n_elem != n || unit.n_elem != n) {
    throw std::invalid_argument(std::string(caller) +
                                ": walk, conversation and unit need one entry per line");
  }
  if (settings.window < 0) throw std::invalid_argument(std::string(caller) + ": window must be >= 0");
  if (!(settings.alpha > 0.0 && settings.alpha <= 1.0)) {
    throw std::invalid_argument(std::string(caller) + ": alpha must be in (0, 1]");
  }
  if (!all_below(walk, n)) {
    throw std::out_of_range(std::string(caller) + ": a walk entry is not a line index");
  }
  if (!all_below(unit, n_units)) {
    throw std::out_of_range(std::string(caller) + ": a unit index is outside [0, n_units)");
  }
}

template <typename Code>
void accumulate(const arma::Mat<Code>& codes, const arma::Col<arma::s64>& walk,
                const arma::Col<arma::s64>& conversation, const arma::Col<arma::s64>& unit,
                const AccumulationSettings& settings, arma::mat& networks) {
  const arma::uword k = codes.n_cols, pairs = network_pairs(k);
  if (networks.n_rows != pairs) {
    throw std::invalid_argument(std::string(caller) + ": the networks need one row per pair");
  }
  check_arguments(codes.n_rows, walk, conversation, unit, networks.n_cols, settings);
  if (pairs == 0) return;

  const Walk<Code> lines(codes, walk, conversation, unit);
  if constexpr (std::is_same_v<Code, unsigned char>) {
    if (k <= 64 && settings.model == LineModel::response) {
      accumulate_masks(lines, settings.window, networks);
      return;
    }
  }
  networks.zeros();
  Scratch scratch(k, pairs);
  for (arma::uword begin = 0, end = 0; begin < lines.size(); begin = end) {
    end = lines.conversation_end(begin);
    switch (settings.model) {
      case LineModel::response:
        walk_response(lines, begin, end, settings.window, networks, scratch);
        break;
      case LineModel::pooled:
        walk_pooled(lines, begin, end, settings.window, networks, scratch);
        break;
      case LineModel::ema:
        walk_ema(lines, begin, end, settings.alpha, networks, scratch);
        break;
    }
  }
}

template <typename Code>
void accumulate_directed(const arma::Mat<Code>& codes, const arma::Col<arma::s64>& walk,
                         const arma::Col<arma::s64>& conversation,
                         const arma::Col<arma::s64>& unit, int window, arma::mat& networks) {
  const arma::uword k = codes.n_cols;
  if (networks.n_rows != directed_connections(k)) {
    throw std::invalid_argument(std::string(caller) +
                                ": directed networks need one row per ordered pair");
  }
  const AccumulationSettings settings{LineModel::response, window, 1.0};
  check_arguments(codes.n_rows, walk, conversation, unit, networks.n_cols, settings);
  if (k == 0) return;
  const Walk<Code> lines(codes, walk, conversation, unit);
  if constexpr (std::is_same_v<Code, unsigned char>) {
    // Presence codes count the fast way, as the undirected model's do.
    if (k <= 64) {
      accumulate_masks_in<DirectedCounts>(lines, window, networks);
      return;
    }
  }
  networks.zeros();
  Scratch scratch(k, 0);
  for (arma::uword begin = 0, end = 0; begin < lines.size(); begin = end) {
    end = lines.conversation_end(begin);
    walk_directed(lines, begin, end, window, networks, scratch);
  }
}

}  // namespace

LineModel line_model_from_name(const std::string& name) {
  if (name == "response") return LineModel::response;
  if (name == "pooled") return LineModel::pooled;
  if (name == "ema") return LineModel::ema;
  throw std::invalid_argument(std::string(caller) + ": unknown model '" + name + "'");
}

arma::uword network_pairs(arma::uword k) {
  return static_cast<arma::uword>(checked_pair_count_of_length(caller, k, false));
}

void require_network_memory(arma::uword k, arma::uword n_units) {
  require_result_memory(caller, saturating_product(sizeof(double) * network_pairs(k), n_units));
}

void accumulate_networks(const arma::Mat<unsigned char>& codes, const arma::Col<arma::s64>& walk,
                         const arma::Col<arma::s64>& conversation,
                         const arma::Col<arma::s64>& unit, const AccumulationSettings& settings,
                         arma::mat& networks) {
  accumulate(codes, walk, conversation, unit, settings, networks);
}

void accumulate_networks(const arma::mat& codes, const arma::Col<arma::s64>& walk,
                         const arma::Col<arma::s64>& conversation,
                         const arma::Col<arma::s64>& unit, const AccumulationSettings& settings,
                         arma::mat& networks) {
  accumulate(codes, walk, conversation, unit, settings, networks);
}


arma::uword directed_connections(arma::uword k) {
  // k*k must fit a 32-bit signed count, as the undirected pairs must.
  if (k > 46340) {
    throw std::overflow_error(std::string(caller) + ": " + std::to_string(k) +
                              " codes have too many ordered pairs (at most 46340 codes)");
  }
  return k * k;
}

void require_directed_network_memory(arma::uword k, arma::uword n_units) {
  require_result_memory(caller,
                        saturating_product(sizeof(double) * directed_connections(k), n_units));
}

void accumulate_directed_networks(const arma::Mat<unsigned char>& codes,
                                  const arma::Col<arma::s64>& walk,
                                  const arma::Col<arma::s64>& conversation,
                                  const arma::Col<arma::s64>& unit, int window,
                                  arma::mat& networks) {
  accumulate_directed(codes, walk, conversation, unit, window, networks);
}

void accumulate_directed_networks(const arma::mat& codes, const arma::Col<arma::s64>& walk,
                                  const arma::Col<arma::s64>& conversation,
                                  const arma::Col<arma::s64>& unit, int window,
                                  arma::mat& networks) {
  accumulate_directed(codes, walk, conversation, unit, window, networks);
}

arma::uword largest_unit_lines(const arma::Col<arma::s64>& unit, arma::uword n_units) {
  std::vector<arma::uword> lines(n_units, 0);
  arma::uword largest = 0;
  for (const arma::s64 index : unit) {
    const auto u = static_cast<arma::uword>(index);  // a negative index becomes a large one
    if (u >= n_units) {
      throw std::out_of_range(std::string(caller) + ": a unit index is outside [0, n_units)");
    }
    largest = std::max(largest, ++lines[u]);
  }
  return largest;
}

template <typename Count>
void accumulate_response_counts(const arma::Mat<unsigned char>& codes,
                                const arma::Col<arma::s64>& walk,
                                const arma::Col<arma::s64>& conversation,
                                const arma::Col<arma::s64>& unit, int window,
                                arma::Mat<Count>& counts) {
  const arma::uword k = codes.n_cols;
  if (k > 64) throw std::invalid_argument(std::string(caller) + ": counts take at most 64 codes");
  if (counts.n_rows != network_pairs(k)) {
    throw std::invalid_argument(std::string(caller) + ": the networks need one row per pair");
  }
  const AccumulationSettings settings{LineModel::response, window, 1.0};
  check_arguments(codes.n_rows, walk, conversation, unit, counts.n_cols, settings);
  if (largest_unit_lines(unit, counts.n_cols) > std::numeric_limits<Count>::max()) {
    throw std::overflow_error(std::string(caller) +
                              ": a unit has more lines than its counts can hold");
  }
  if (counts.n_rows == 0) return;
  accumulate_masks(Walk<unsigned char>(codes, walk, conversation, unit), window, counts);
}

template void accumulate_response_counts(const arma::Mat<unsigned char>&,
                                         const arma::Col<arma::s64>&, const arma::Col<arma::s64>&,
                                         const arma::Col<arma::s64>&, int, arma::Mat<std::uint8_t>&);
template void accumulate_response_counts(const arma::Mat<unsigned char>&,
                                         const arma::Col<arma::s64>&, const arma::Col<arma::s64>&,
                                         const arma::Col<arma::s64>&, int, arma::Mat<std::uint16_t>&);
template void accumulate_response_counts(const arma::Mat<unsigned char>&,
                                         const arma::Col<arma::s64>&, const arma::Col<arma::s64>&,
                                         const arma::Col<arma::s64>&, int, arma::Mat<std::uint32_t>&);

}  // namespace drem
