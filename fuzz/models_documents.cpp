// The decrypted documents and the version comparison on arbitrary bytes: decoding either throws
// DecodingError or gives a document that encodes and decodes back to an equal one.

#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

template <typename T> void roundTrip(const QByteArray& bytes) {
    try {
        const T decoded = KivoKit::decodeDocument<T>(bytes);
        check(KivoKit::decodeDocument<T>(KivoKit::encodeDocument(decoded)) == decoded);
    } catch (const KivoKit::DecodingError&) {
    }
}

int sign(std::int64_t v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    roundTrip<KivoKit::AgentState>(bytes);
    roundTrip<KivoKit::SessionMetadata>(bytes);
    roundTrip<KivoKit::MachineMetadata>(bytes);
    roundTrip<KivoKit::UserMessageMeta>(bytes);
    roundTrip<KivoKit::SessionAgentModes>(bytes);
    roundTrip<KivoKit::Session>(bytes);
    roundTrip<KivoKit::Machine>(bytes);
    roundTrip<KivoKit::SessionMessage>(bytes);

    // Two version texts split at the first newline: the comparison is antisymmetric and never fails.
    const qsizetype newline = bytes.indexOf('\n');
    const QString left = QString::fromUtf8(newline < 0 ? bytes : bytes.left(newline));
    const QString right = QString::fromUtf8(newline < 0 ? QByteArray() : bytes.mid(newline + 1));
    check(sign(KivoKit::compareVersions(left, right)) == -sign(KivoKit::compareVersions(right, left)));
    check(KivoKit::compareVersions(left, left) == 0);
    KivoKit::AgentModeCatalog::supportsAuto(left);
    return 0;
}
