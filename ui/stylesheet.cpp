/*
 * Reads a whole style sheet file into a QString, returning an empty string if it cannot be opened.
 */
#include "ui/stylesheet.h"

#include <QFile>

QString readStyleSheet(const QString& resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    // Without a zero byte indexOf gives -1, so every byte is kept.
    const int end = bytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
}
