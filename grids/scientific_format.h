// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

class QLocale;
class QVariant;

namespace quadrel {

// The text a scientific cell shows: the value printed with "%.<p>G", p = the decimal places (6 when
// negative). 123.456789 with 6 shows as 123.457, 1234567 as 1.23457E+06. A value that is not a number
// shows as 0.
QString formatScientific(const QVariant& value, int places);

// The text a number shows in the grids, meant to be read: whole numbers as integers ("1718"), others with
// six significant digits, at most, without exponent from 0.001 to below 10^9 ("0.0123", "1234.57",
// "1234568"), trailing zeros dropped; an exponent only beyond that range ("1.235E-05", "2.5E+09"). A value
// that is not a number shows as 0.
QString formatNumber(const QVariant& value);

// The text of a value as the exports write it: doubles with up to 15 significant digits and the
// locale's decimal separator, integers in decimal, text as it stands, nothing for an empty value.
QString exportText(const QVariant& value, const QLocale& locale);

} // namespace quadrel
