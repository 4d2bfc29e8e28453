// The tolerant page decoders on arbitrary bytes: they either throw DecodingError or return a page, and every
// element of the reply's list is either kept or reported exactly once, by its index, in order.

#include "KivoKit/API/KivoAPIError.h"
#include "KivoKit/API/KivoAPIRecords.h"
#include "KivoKit/Models/Pages.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// The indices a tolerant decode reported, read back from its log lines.
struct IndexLog {
    std::vector<long long> indices;
    KivoKit::KivoAPILogger logger{[this](const QString& line) {
        const qsizetype open = line.indexOf('[');
        const qsizetype close = line.indexOf(']');
        check(open > 0 && close > open);
        indices.push_back(line.mid(open + 1, close - open - 1).toLongLong());
    }};
};

std::size_t listSize(const QByteArray& body, const char* key) {
    const auto json = nlohmann::json::parse(body.constData(), body.constData() + body.size());
    return json.at(key).size();
}

template <typename Page, typename Count>
void checkPage(const QByteArray& body, const char* key, Count&& kept) {
    IndexLog log;
    try {
        const Page page = Page::decode(body, log.logger);
        const std::size_t total = listSize(body, key);
        check(kept(page) + log.indices.size() == total);
        for (std::size_t i = 0; i < log.indices.size(); ++i) {
            check(log.indices[i] >= 0 && std::size_t(log.indices[i]) < total);
            check(i == 0 || log.indices[i] > log.indices[i - 1]);
        }
    } catch (const KivoKit::DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));

    checkPage<KivoKit::SessionPage>(body, "sessions",
                                    [](const KivoKit::SessionPage& p) { return p.sessions.size(); });
    checkPage<KivoKit::MessagePage>(body, "messages", [](const KivoKit::MessagePage& p) {
        for (std::size_t i = 1; i < p.messages().size(); ++i)
            check(p.messages()[i - 1].seq <= p.messages()[i].seq);
        if (p.nextBeforeSeq())
            check(p.hasMore() && *p.nextBeforeSeq() <= *p.nextAfterSeq());
        return p.messages().size();
    });

    try {
        KivoKit::MachineList::decode(body, KivoKit::KivoAPILogger::disabled());
    } catch (const KivoKit::DecodingError&) {
    } catch (const KivoKit::KivoAPIError&) {
    }
    // The record form of the pages never reports, but must not fail on anything the parser accepts but a
    // missing or non-list member.
    try {
        const auto json = KivoKit::Json::parseDocument(body);
        try {
            KivoKit::SessionPage::fromJson(json);
        } catch (const KivoKit::DecodingError&) {
        }
        try {
            KivoKit::MessagePage::fromJson(json);
        } catch (const KivoKit::DecodingError&) {
        }
    } catch (const KivoKit::DecodingError&) {
    }
    return 0;
}
