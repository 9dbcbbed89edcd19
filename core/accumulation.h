// Unit networks from coded lines: per-line connection values formed over a
// window of recent lines of the same conversation, summed per unit.
//
// Lines are walked once, conversation by conversation; only a few lines of
// state are kept, never a lines x connections matrix. Connections are the
// pairs (a, b), a < b, of the codes in upper-triangle order.
#pragma once

#include <cstdint>
#include <string>

#include <armadillo>

namespace drem {

// How a line's connection values are formed (c_j: the code vector of line j;
// W(i): line i and the lines before it in its window, oldest first).
enum class LineModel {
  // c_i[a]*s[b] + s[a]*c_i[b] - c_i[a]*c_i[b], where s is the element-wise
  // maximum (binary codes) or the sum of c_j over W(i): the codes of line i
  // connected with those of its window.
  response,
  // The within-line products c_j[a]*c_j[b] summed over W(i).
  pooled,
  // The within-line products smoothed along the conversation:
  // x_i = p_i*alpha + (1 - alpha)*x_(i-1), restarting at its first line.
  ema,
};

// "response", "pooled" or "ema"; std::invalid_argument for any other name.
LineModel line_model_from_name(const std::string& name);

struct AccumulationSettings {
  LineModel model = LineModel::response;
  // Lines per window, the current one included; 0 for every earlier line of
  // the conversation. Not used by the ema model.
  int window = 4;
  // Weight of the current line in the ema model, in (0, 1].
  double alpha = 0.3;
};

// The connections of k codes, k*(k-1)/2; std::overflow_error past 46341 codes.
arma::uword network_pairs(arma::uword k);

// MemoryRequestError when n_units networks of k codes (and their copy out)
// would not fit in the memory available: to be asked before allocating them.
void require_network_memory(arma::uword k, arma::uword n_units);

// Unit networks written into `networks`, a network_pairs(k) x n_units matrix
// (a column per unit; it may lie over a result buffer), zeroed first.
// `codes` holds one row per line and one column per code (a code's values
// over the lines lie together, as the table's columns do): 0/1 presence
// (binary codes, for which the response model takes window maxima) or
// non-negative values (window sums).
// `walk` lists the lines in the order they are read (empty: 0, 1, ...), each
// conversation's lines consecutive; `conversation` and `unit` give every
// line's conversation id and unit index. Throws std::invalid_argument for
// inconsistent lengths or settings and std::out_of_range for a line or unit
// index outside its range.
void accumulate_networks(const arma::Mat<unsigned char>& codes, const arma::Col<arma::s64>& walk,
                         const arma::Col<arma::s64>& conversation,
                         const arma::Col<arma::s64>& unit, const AccumulationSettings& settings,
                         arma::mat& networks);
void accumulate_networks(const arma::mat& codes, const arma::Col<arma::s64>& walk,
                         const arma::Col<arma::s64>& conversation,
                         const arma::Col<arma::s64>& unit, const AccumulationSettings& settings,
                         arma::mat& networks);

// The connections of the directed response model over k codes, k*k: every
// ordered pair (a, b), self-pairs included; std::overflow_error when k*k does
// not fit 32 bits.
arma::uword directed_connections(arma::uword k);

// MemoryRequestError when n_units directed networks of k codes would not fit
// in the memory available.
void require_directed_network_memory(arma::uword k, arma::uword n_units);

// The directed response model: line i adds s[a]*c_i[b] to the ordered pair
// (a, b), a "ground" code in its window and b a "response" code on the line,
// with s as in the response model (the element-wise maximum of presence codes
// or the sum of values over W(i), line i included); self-pairs (a, a) too.
// Written into `networks`, a directed_connections(k) x n_units matrix, pair
// (a, b) at row a + k*b (a k x k matrix column by column, ground codes down
// the rows). Arguments otherwise as accumulate_networks; `window` as in its
// settings.
void accumulate_directed_networks(const arma::Mat<unsigned char>& codes,
                                  const arma::Col<arma::s64>& walk,
                                  const arma::Col<arma::s64>& conversation,
                                  const arma::Col<arma::s64>& unit, int window,
                                  arma::mat& networks);
void accumulate_directed_networks(const arma::mat& codes, const arma::Col<arma::s64>& walk,
                                  const arma::Col<arma::s64>& conversation,
                                  const arma::Col<arma::s64>& unit, int window,
                                  arma::mat& networks);

// The most lines any one unit has (0 without lines): the largest count the
// response model over presence codes can reach. Throws std::out_of_range for a
// unit index outside [0, n_units).
arma::uword largest_unit_lines(const arma::Col<arma::s64>& unit, arma::uword n_units);

// The response model over presence codes (at most 64) as counts: the networks
// of accumulate_networks (window: as in its settings), whole numbers, in an
// integer matrix (Count: std::uint8_t, std::uint16_t or std::uint32_t).
// Throws std::overflow_error when Count cannot hold
// largest_unit_lines(unit, counts.n_cols), std::invalid_argument for more than
// 64 codes, and otherwise as accumulate_networks.
template <typename Count>
void accumulate_response_counts(const arma::Mat<unsigned char>& codes,
                                const arma::Col<arma::s64>& walk,
                                const arma::Col<arma::s64>& conversation,
                                const arma::Col<arma::s64>& unit, int window,
                                arma::Mat<Count>& counts);

}  // namespace drem
