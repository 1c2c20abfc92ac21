#pragma once

#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

// Small statistics for judging a measured timing figure against a reference taken at the same
// moment. The per-item errors (measured minus reference) bound how far any figure built from the
// items may stray: |mean(x) - mean(r)| <= mean|x - r|, |sd(x) - sd(r)| <= sd(x - r) (the sample
// standard deviation is a seminorm), |max(x) - max(r)| <= max|x - r|. A stall on either side
// widens these bounds for the items it hit instead of breaking the check, while the median error
// tells whether the items themselves were measured right.
namespace TimingStats {

inline double mean(const QVector<double>& v)
{
    if (v.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (double x : v)
        sum += x;
    return sum / double(v.size());
}

inline double sampleSd(const QVector<double>& v)
{
    if (v.size() < 2)
        return std::numeric_limits<double>::quiet_NaN();
    const double m = mean(v);
    double sum = 0.0;
    for (double x : v)
        sum += (x - m) * (x - m);
    return std::sqrt(sum / double(v.size() - 1));
}

inline double median(QVector<double> v)
{
    if (v.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const int n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

inline double meanAbs(const QVector<double>& v)
{
    QVector<double> a;
    for (double x : v)
        a << std::fabs(x);
    return mean(a);
}

inline double maxAbs(const QVector<double>& v)
{
    double m = 0.0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

} // namespace TimingStats
