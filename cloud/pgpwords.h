#pragma once

#include <QString>

// The PGP word list shared by every module that renders a passphrase.
namespace PgpWords {
// Word for `byte` at an even position (0, 2, ...): "aardvark" .. "Zulu".
QString evenWord(quint8 byte);
// Word for `byte` at an odd position (1, 3, ...): "adroitness" .. "Yucatán".
QString oddWord(quint8 byte);
} // namespace PgpWords
