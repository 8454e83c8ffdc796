#include "stats/logreg/conjunction.hpp"

#include <algorithm>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {
namespace {

constexpr double kTie = 1e-12;
constexpr double kTwoPi = 6.283185307179586;

Result<ConjunctionResponse> parse_response(std::string_view s) {
    if (s == "b" || s == "bin" || s == "binary") return ConjunctionResponse::Binary;
    if (s == "c" || s == "cont" || s == "continuous") return ConjunctionResponse::Continuous;
    return runtime_error(std::string(kMsgConjResponse));
}

Result<ConjunctionScoreKind> parse_score(std::string_view s) {
    if (s == "ll" || s == "nll" || s == "loglik" || s == "negloglik" || s == "loglikelihood" ||
        s == "log_likelihood")
        return ConjunctionScoreKind::Loglik;
    if (s == "mse") return ConjunctionScoreKind::Mse;
    return runtime_error(std::string(kMsgConjScore));
}

// The validated problem: columns of x (feature-major, so that a literal combines contiguous bytes), y, weights.
struct Problem {
    size_t n = 0, p = 0;
    std::vector<uint8_t> columns;  // p × n: byte k of column j is x[k][j]
    std::span<const double> y;  // the response as fitted: a continuous one in units of `scale`
    std::vector<double> y_scaled;
    double scale = 1.0;     // a power of two
    std::vector<double> w;  // n weights (1 when none were given)
    double total_w = 0.0, total_wy = 0.0;
    ConjunctionResponse response;
    ConjunctionScoreKind score;
    const uint8_t* column(size_t j) const { return columns.data() + j * n; }
};

double score_conjunction_mask(const Problem& pr, const uint8_t* mask) {
    const size_t n = pr.n;
    const double* w = pr.w.data();
    const double* y = pr.y.data();
    double w1 = 0.0, wy1 = 0.0, w0 = 0.0, wy0 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        if (mask[k]) {
            w1 += w[k];
            wy1 += w[k] * y[k];
        } else {
            w0 += w[k];
            wy0 += w[k] * y[k];
        }
    }
    const double m = pr.total_w > 0.0 ? pr.total_wy / pr.total_w : 0.5;
    const double mu1 = w1 > 0.0 ? wy1 / w1 : m;
    const double mu0 = w0 > 0.0 ? wy0 / w0 : m;
    const double wc = std::max(pr.total_w, 1e-12);
    if (pr.response == ConjunctionResponse::Continuous) {
        double sse = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double d = y[k] - (mask[k] ? mu1 : mu0);
            sse += w[k] * (d * d);
        }
        const double mse = sse / wc;
        if (pr.score == ConjunctionScoreKind::Mse) return mse;
        return 0.5 * wc * (std::log(std::max(mse, 1e-12) * kTwoPi) + 1.0);
    }
    const double q1 = std::min(std::max(mu1, 1e-9), 0.999999999);
    const double q0 = std::min(std::max(mu0, 1e-9), 0.999999999);
    double total = 0.0;
    if (pr.score == ConjunctionScoreKind::Loglik) {
        const double lq1 = std::log(q1), ln1 = std::log(1.0 - q1);
        const double lq0 = std::log(q0), ln0 = std::log(1.0 - q0);
        for (size_t k = 0; k < n; ++k) {
            const double lq = mask[k] ? lq1 : lq0, lnq = mask[k] ? ln1 : ln0;
            total += w[k] * (y[k] * lq + (1.0 - y[k]) * lnq);
        }
        return -total;
    }
    for (size_t k = 0; k < n; ++k) {
        const double d = y[k] - (mask[k] ? q1 : q0);
        total += w[k] * (d * d);
    }
    return total / wc;
}

// The weighted residual of y about its weighted mean, and Σ w·y²: the response is constant up to rounding when the
// residual is at rounding level (the shared test). Such a response is fitted as 0 everywhere in its own units
// (scale 1), the exactly constant case; any other is divided by its weighted SD rounded to a power of two. The
// sums run in units of the power of two nearest max |y|, so that squares of a response far from 1 (1e-200 or
// 1e200) neither underflow nor overflow; the divisions are exact.
Status scale_continuous_response(Problem& pr) {
    const size_t n = pr.n;
    double top = 0.0;
    for (size_t k = 0; k < n; ++k) top = std::max(top, std::fabs(pr.y[k]));
    const double unit = nearest_power_of_two(top);
    double sw = 0.0, swy = 0.0;
    for (size_t k = 0; k < n; ++k) {
        sw += pr.w[k];
        swy += pr.w[k] * (pr.y[k] / unit);
    }
    const double mean = swy / sw;
    double rss = 0.0, yty = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double v = pr.y[k] / unit, d = v - mean;
        rss += pr.w[k] * (d * d);
        yty += pr.w[k] * (v * v);
    }
    // NaN weights (allowed) leave every sum NaN: the response then stays as passed, and every set scores NaN.
    if (!(std::isfinite(rss) && std::isfinite(yty))) return ok_status();
    TV_ASSIGN(pr.y_scaled, try_alloc_vector<double>(n, "conjunction response"));
    if (residual_is_rounding_zero(rss, yty, n, 1)) {
        std::fill(pr.y_scaled.begin(), pr.y_scaled.end(), 0.0);
    } else {
        pr.scale = nearest_power_of_two(std::sqrt(rss / std::max(sw, 1e-12))) * unit;
        for (size_t k = 0; k < n; ++k) pr.y_scaled[k] = pr.y[k] / pr.scale;
    }
    pr.y = pr.y_scaled;
    return ok_status();
}

// A score of the response as fitted, in the response's own units: an mse scales by scale², the Gaussian
// log-likelihood moves by W·ln(scale). Both are exact for scale 1.
double score_in_response_units(const Problem& pr, double s) {
    if (pr.response != ConjunctionResponse::Continuous || pr.scale == 1.0) return s;
    if (pr.score == ConjunctionScoreKind::Mse) return s * (pr.scale * pr.scale);
    return s + std::max(pr.total_w, 1e-12) * std::log(pr.scale);
}

void record_best_conjunction(BestConjunction& best, double s, const std::vector<ConjunctionLiteral>& stack,
                             const uint8_t* mask, size_t n) {
    if (std::isnan(s) || s == INFINITY) return;
    const double b = best.score;
    const bool better = s < b - kTie || (std::fabs(s - b) <= kTie && stack.size() < best.literals.size());
    if (!better) return;
    best.score = s;
    best.literals = stack;
    best.mask.assign(mask, mask + n);
}

// Byte k of out = mask[k] AND column[k] (or AND NOT column[k]); returns whether any byte is 1.
bool combine_literal_mask(const uint8_t* mask, const uint8_t* column, bool negated, size_t n, uint8_t* out) {
    uint8_t any = 0;
    const uint8_t flip = negated ? 1 : 0;
    for (size_t k = 0; k < n; ++k) {
        out[k] = mask[k] & (column[k] ^ flip);
        any |= out[k];
    }
    return any != 0;
}

// The enumeration. search(j, mask) of the recursive form (sets leaving feature j out, then those with Xj, then
// those with !Xj) unrolls its chain of "leave j out" calls: score the stack as it is, then extend it by each
// feature j' = p−1 down to j. So a frame per literal on the stack suffices.
class ConjunctionSearch {
public:
    ConjunctionSearch(const Problem& pr, uint64_t k_max, bool allow_empty)
        : pr_(pr), k_max_(k_max), allow_empty_(allow_empty) {
        best_.mask.assign(pr.n, 0);
    }

    BestConjunction run() {
        level(0).assign(pr_.n, 1);
        enter(0, 0, true);
        while (!frames_.empty()) {
            Frame& f = frames_.back();
            if (f.phase == 2) {
                stack_.pop_back();
                f.phase = 0;
                if (f.next == f.first) {
                    frames_.pop_back();
                    continue;
                }
                --f.next;
            }
            const size_t j = f.next, d = f.depth;
            const bool negated = f.phase == 1;
            if (negated) stack_.back().negated = true;
            else stack_.push_back(ConjunctionLiteral{j, false});
            ++f.phase;
            const bool any = combine_literal_mask(level(d).data(), pr_.column(j), negated, pr_.n, level(d + 1).data());
            enter(d + 1, j + 1, any);  // may push a frame: f is not used after this
        }
        return std::move(best_);
    }

private:
    struct Frame {
        size_t depth;  // its mask is masks_[depth]
        size_t first;  // the lowest feature it extends with
        size_t next;   // the feature being extended with (from p−1 down to first)
        int phase;     // 0: add Xnext next, 1: turn it into !Xnext next, 2: both done
    };

    std::vector<uint8_t>& level(size_t d) {
        while (masks_.size() <= d) masks_.emplace_back(pr_.n);
        return masks_[d];
    }

    // search(j, masks_[d]) with `any` telling whether the mask holds a 1.
    void enter(size_t d, size_t j, bool any) {
        if (allow_empty_ || !stack_.empty())
            record_best_conjunction(best_, score_conjunction_mask(pr_, masks_[d].data()), stack_, masks_[d].data(),
                                    pr_.n);
        if (!any || j >= pr_.p || stack_.size() >= k_max_) return;
        frames_.push_back(Frame{d, j, pr_.p - 1, 0});
    }

    const Problem& pr_;
    uint64_t k_max_;
    bool allow_empty_;
    BestConjunction best_;
    std::vector<ConjunctionLiteral> stack_;
    std::vector<Frame> frames_;
    std::vector<std::vector<uint8_t>> masks_;
};

}  // namespace

Result<BestConjunction> run_best_and_not_fit(const BestAndNotInput& in) {
    Problem pr;
    TV_ASSIGN(pr.response, parse_response(in.response));
    TV_ASSIGN(pr.score, parse_score(in.score));
    if (in.x.empty()) return runtime_error(std::string(kMsgConjNoRows));
    pr.n = in.x.size();
    pr.p = in.x[0].size();
    if (pr.p == 0) return runtime_error(std::string(kMsgConjNoColumns));
    if (in.y.size() != pr.n) return runtime_error(std::string(kMsgConjYLength));
    for (const std::vector<uint8_t>& row : in.x) {
        if (row.size() != pr.p) return runtime_error(std::string(kMsgConjRagged));
        for (const uint8_t b : row)
            if (b > 1) return runtime_error(std::string(kMsgConjValues));
    }
    if (in.weights) {
        const std::span<const double> w = *in.weights;
        if (w.size() != pr.n) return runtime_error(std::string(kMsgConjWeightsLength));
        for (const double v : w)
            if (v < 0.0) return runtime_error(std::string(kMsgConjNegativeWeight));
        double sum = 0.0;
        for (const double v : w) sum += v;
        if (sum <= 0.0) return runtime_error(std::string(kMsgConjWeightSum));
        pr.w.assign(w.begin(), w.end());
    } else {
        pr.w.assign(pr.n, 1.0);
    }
    if (pr.response == ConjunctionResponse::Binary) {
        for (const double v : in.y)
            if (!(v == 0.0 || v == 1.0)) return runtime_error(std::string(kMsgConjBinaryY));
    } else {
        for (size_t k = 0; k < pr.n; ++k)
            if (!std::isfinite(in.y[k])) return value_error(std::string(kMsgConjNonFiniteY) + std::to_string(k));
    }
    const uint64_t k_max = (in.max_literals >= 1 && in.max_literals <= pr.p) ? in.max_literals : pr.p;

    TV_ASSIGN(const size_t cells, buffer_elems(pr.p, pr.n, "conjunction columns"));
    TV_ASSIGN(pr.columns, try_alloc_vector<uint8_t>(cells, "conjunction columns"));
    for (size_t k = 0; k < pr.n; ++k) {
        const uint8_t* row = in.x[k].data();
        for (size_t j = 0; j < pr.p; ++j) pr.columns[j * pr.n + k] = row[j];
    }
    pr.y = in.y;
    if (pr.response == ConjunctionResponse::Continuous) TV_TRY(scale_continuous_response(pr));
    for (size_t k = 0; k < pr.n; ++k) {
        pr.total_w += pr.w[k];
        pr.total_wy += pr.w[k] * pr.y[k];
    }

    BestConjunction best = ConjunctionSearch(pr, k_max, in.allow_empty).run();
    if (!in.allow_empty && best.literals.empty()) return runtime_error(std::string(kMsgConjNothingFound));
    best.score = score_in_response_units(pr, best.score);
    return best;
}

std::string conjunction_expression(std::span<const ConjunctionLiteral> literals) {
    if (literals.empty()) return "1";
    std::string out;
    for (size_t i = 0; i < literals.size(); ++i) {
        if (i > 0) out += " & ";
        if (literals[i].negated) out += '!';
        out += 'X';
        out += std::to_string(literals[i].feature + 1);
    }
    return out;
}

}  // namespace tavrel
