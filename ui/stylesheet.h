#pragma once

#include <QString>

// A style sheet resource taken as Latin-1 up to its first zero byte; empty when it is missing.
QString readStyleSheet(const QString& resourcePath);
