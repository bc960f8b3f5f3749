// SPDX-License-Identifier: BSD-3-Clause
#include "grids/scientific_format.h"

#include <QLocale>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quadrel {

// A value that does not convert to a number prints as 0. With places 0 the format is "%.0G", which
// C treats as one significant digit. The result is Latin-1, and the decimal point is not
// localised.
QString formatScientific(const QVariant& value, int places) {
    bool ok = false;
    double v = value.toDouble(&ok);
    if (!ok) v = 0.0;
    const int p = places < 0 ? 6 : places;
    char format[16];
    std::snprintf(format, sizeof format, "%%.%dG", p);
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, format, v);
    return QString::fromLatin1(buffer);
}

// Integer variants keep their exact decimal text, with no rounding to six digits.
QString formatNumber(const QVariant& value) {
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::UInt ||
        value.typeId() == QMetaType::ULongLong)
        return value.toString();
    bool ok = false;
    double v = value.toDouble(&ok);
    // NaN and non-numbers print as 0; infinities print as "inf" or "-inf".
    if (!ok || std::isnan(v)) v = 0.0;
    if (std::isinf(v)) return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    const double a = std::fabs(v);
    char buffer[64];
    // Whole values below 10^15 print with no decimals. A zero of either sign is passed as 0.0, so
    // negative zero prints "0", not "-0".
    if (v == std::trunc(v) && a < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.0f", v == 0.0 ? 0.0 : v);
        return QString::fromLatin1(buffer);
    }
    if (a >= 1e-3 && a < 1e9) {
        // Six significant digits, but never fewer than the integer part: 1234567.8 shows as 1234568.
        const int integerDigits = a < 1.0 ? 0 : static_cast<int>(std::floor(std::log10(a))) + 1;
        int decimals = std::max(0, 6 - integerDigits);
        // For values below 1 the decimals count past the leading zeros. For 0.0123, floor(log10)
        // is -2, so decimals = 6 + 2 - 1 = 7. That gives "0.0123000", which the trimming below
        // turns into "0.0123".
        if (a < 1.0) decimals = 6 - static_cast<int>(std::floor(std::log10(a))) - 1; // significant after zeros
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
        QString text = QString::fromLatin1(buffer);
        if (text.contains('.')) {
            while (text.endsWith('0')) text.chop(1);
            if (text.endsWith('.')) text.chop(1);
        }
        return text;
    }
    // Non-whole values outside 0.001 to 10^9 use four significant digits with an exponent;
    // 2500000000.5 prints "2.5E+09".
    std::snprintf(buffer, sizeof buffer, "%.4G", v);
    return QString::fromLatin1(buffer);
}

// An invalid or null variant gives an empty field.
QString exportText(const QVariant& value, const QLocale& locale) {
    if (!value.isValid() || value.isNull()) return {};
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        char buffer[64];
        // Fifteen significant digits; a large value such as 1e20 still comes out with an exponent
        // ("1E+20"). The C decimal point is then swapped for the locale's.
        std::snprintf(buffer, sizeof buffer, "%.15G", value.toDouble());
        QString text = QString::fromLatin1(buffer);
        text.replace('.', locale.decimalPoint());
        return text;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toString();
    default:
        return value.toString();
    }
}

} // namespace quadrel
