#include "content/relief_distance.h"

#include <cstddef>

namespace qlmr {

namespace {

// Column pass, row by row so that memory is walked in order: every column
// keeps its own running state in a line array.
void columnPass(const std::uint8_t* mask, std::uint8_t featureValue, std::uint32_t columns, std::uint32_t rows,
                std::uint32_t stride, DistanceScratch& scratch)
{
    std::int32_t* featureRow = scratch.featureRow.data();
    std::int32_t* below = scratch.below.data();

    // Downwards: the nearest feature row at or above each node.
    for (std::uint32_t j = 0; j < columns; ++j) {
        below[j] = -1;
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::size_t row = std::size_t(i) * stride;
        for (std::uint32_t j = 0; j < columns; ++j) {
            if (mask[row + j] == featureValue) {
                below[j] = std::int32_t(i);
            }
            featureRow[row + j] = below[j];
        }
    }
    // Upwards: the nearest at or below; the one above stays on a tie.
    for (std::uint32_t j = 0; j < columns; ++j) {
        below[j] = -1;
    }
    for (std::uint32_t i = rows; i-- > 0;) {
        const std::size_t row = std::size_t(i) * stride;
        const std::int32_t here = std::int32_t(i);
        for (std::uint32_t j = 0; j < columns; ++j) {
            if (mask[row + j] == featureValue) {
                below[j] = here;
            }
            std::int32_t best = featureRow[row + j];
            const std::int32_t next = below[j];
            if (next >= 0 && (best < 0 || next - here < here - best)) {
                best = next;
            }
            featureRow[row + j] = best;
        }
    }
}

// Squared distances reach 2 * 32768^2 on the largest fields, past the
// integers a float holds exactly (2^24): the envelope is built in double,
// where every parabola value and intersection numerator is an exact
// integer, and each distance is rounded to float once, when it is stored.
template <bool WithIndex>
void rowPass(const std::uint8_t* mask, std::uint8_t featureValue, std::uint32_t columns, std::uint32_t rows,
             std::uint32_t stride, float* distance, std::int32_t* nearest, DistanceScratch& scratch)
{
    const std::int32_t* featureRow = scratch.featureRow.data();
    std::int32_t* envelope = scratch.envelope.data();
    double* boundaries = scratch.boundaries.data();
    constexpr double kNoFeature = kNoFeatureDistance;

    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::size_t row = std::size_t(i) * stride;
        const std::int32_t* feature = featureRow + row;
        // Squared distance from this row to the nearest feature row of column q.
        const auto vertical = [&](std::int32_t q) {
            const double d = double(std::int32_t(i) - feature[q]);
            return d * d;
        };

        // Lower envelope of the parabolas of the columns that see a feature.
        int k = -1;
        for (std::uint32_t q = 0; q < columns; ++q) {
            if (feature[q] < 0) {
                continue;
            }
            const double dq = double(q);
            const double fq = vertical(std::int32_t(q)) + dq * dq;
            double s = 0.0;
            while (k >= 0) {
                const double v = double(envelope[k]);
                s = (fq - (vertical(envelope[k]) + v * v)) / (2.0 * dq - 2.0 * v);
                if (s > boundaries[k]) {
                    break;
                }
                --k;
            }
            ++k;
            envelope[k] = std::int32_t(q);
            boundaries[k] = k == 0 ? -kNoFeature : s;
            boundaries[k + 1] = kNoFeature;
        }

        if (k < 0) {
            // No feature in any column: nothing is in reach from this row.
            for (std::uint32_t q = 0; q < columns; ++q) {
                if (mask[row + q] != featureValue) {
                    distance[row + q] = kNoFeatureDistance;
                    if constexpr (WithIndex) {
                        nearest[row + q] = -1;
                    }
                }
            }
            continue;
        }

        int e = 0;
        for (std::uint32_t q = 0; q < columns; ++q) {
            while (boundaries[e + 1] < double(q)) {
                ++e;
            }
            if (mask[row + q] == featureValue) {
                continue;
            }
            const std::int32_t v = envelope[e];
            const double dq = double(std::int32_t(q) - v);
            distance[row + q] = float(dq * dq + vertical(v));
            if constexpr (WithIndex) {
                nearest[row + q] = v + std::int32_t(stride) * feature[v];
            }
        }
    }
}

} // namespace

void squaredDistanceTransform(const std::uint8_t* mask, std::uint8_t featureValue, std::uint32_t columns,
                              std::uint32_t rows, std::uint32_t stride, float* distance, std::int32_t* nearest,
                              DistanceScratch& scratch)
{
    if (columns == 0 || rows == 0) {
        return;
    }
    const std::size_t nodes = std::size_t(rows) * stride;
    const std::size_t line = std::size_t(columns > rows ? columns : rows) + 3;
    scratch.featureRow.resize(nodes);
    scratch.below.resize(line);
    scratch.envelope.resize(line);
    scratch.boundaries.resize(line);

    columnPass(mask, featureValue, columns, rows, stride, scratch);
    if (nearest != nullptr) {
        rowPass<true>(mask, featureValue, columns, rows, stride, distance, nearest, scratch);
    } else {
        rowPass<false>(mask, featureValue, columns, rows, stride, distance, nearest, scratch);
    }
}

} // namespace qlmr
