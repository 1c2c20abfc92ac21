#pragma once

#include <QCoreApplication>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// Shared set-up of the fuzz targets: one application object (sockets and timers want one) and
// silence, since the parsers log every refusal and a run feeds them millions.
inline void fuzzInit()
{
    static int argc = 1;
    static char name[] = "ovra-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// Reads the input front to back; past its end every read gives zeros.
class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    quint16 u16() { return quint16(byte() | (byte() << 8)); }
    // The next n bytes (fewer at the end).
    QByteArray take(size_t n)
    {
        const size_t k = qMin(n, size - pos);
        QByteArray bytes(reinterpret_cast<const char*>(data + pos), int(k));
        pos += k;
        return bytes;
    }
    QByteArray rest() { return take(size - pos); }
    bool atEnd() const { return pos >= size; }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

#define OVRA_FUZZ_INIT()                                                                                     \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                       \
    {                                                                                                        \
        fuzzInit();                                                                                          \
        return 0;                                                                                            \
    }
