// The machine list decodes itself: bad machines are dropped and counted in one line, and a reply that is not
// a list is the same KivoAPIError whichever way it is decoded.

#include "ApiTestSupport.h"

#include "KivoKit/API/KivoAPI_p.h"

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// Decodes machine list bodies directly and by longer routes, up to a whole client call against a
// local relay, and checks the result along with the lines sent to a capturing logger. The valid
// record here is spliced into larger bodies to mix good and bad entries. Skipping applies to
// single records, while a body of the wrong overall shape fails as a whole.
const QByteArray machine =
    R"({"id":"m1","metadataVersion":1,"daemonStateVersion":0,"active":true,"activeAt":5,"createdAt":1,"updatedAt":2})";

// The logger holds a pointer to this object, so use it where it was built: a copy's logger would
// still write to the original's lines.
struct CapturingLogger {
    QStringList lines;
    KivoAPILogger logger{[this](const QString& line) {
        lines.push_back(line);
    }};
};

} // namespace

TEST(MachineList, DropsBadMachinesAndLogsTheCountOnce) {
    CapturingLogger log;
    // Of four entries, the bare 3 and the object with just an id are dropped, giving the count of
    // 2. The two that remain share the id m1, so duplicates are kept.
    const MachineList list =
        MachineList::decode("[" + machine + ",3,{\"id\":\"m2\"}," + machine + "]", log.logger);
    EXPECT_EQ(list.machines.size(), 2u);
    EXPECT_EQ(log.lines, QStringList{"KivoAPI skipped 2 machine record(s)"});

    // A list with nothing to drop logs no line at all, not a count of 0.
    log.lines.clear();
    EXPECT_EQ(MachineList::decode("[" + machine + "]", log.logger).machines.size(), 1u);
    EXPECT_TRUE(log.lines.isEmpty());
    // Broken JSON is a DecodingError, unlike valid JSON of the wrong shape, which the next test
    // expects as a KivoAPIError.
    EXPECT_THROW(MachineList::decode("[", log.logger), DecodingError);
}

TEST(MachineList, ATopLevelThatIsNotAListFailsAlikeFromEveryEntry) {
    FakeRelay relay;
    // Ordered from the bare decoder outwards: reply decoding, transport, then the public call.
    // Each layer could wrap or replace the error, so each is tried with the same bodies.
    const std::function<void(const QByteArray&, const KivoAPILogger&)> entries[] = {
        [](const QByteArray& body, const KivoAPILogger& logger) { MachineList::decode(body, logger); },
        [](const QByteArray& body, const KivoAPILogger& logger) {
            KivoAPIPrivate::decodeReply<MachineList>(body, logger, QStringLiteral("GET /v1/machines"));
        },
        [&](const QByteArray& body, const KivoAPILogger& logger) {
            relay.script("GET", "/v1/machines", {HttpResponse::json(200, body)});
            HTTPRequest request;
            request.url = KivoAPI::url(relay.url(), QStringLiteral("/v1/machines"), true);
            runTask(KivoAPIPrivate::transport<MachineList>(request, loopbackSession(), logger,
                                                           QStringLiteral("GET /v1/machines")));
        },
        [&](const QByteArray& body, const KivoAPILogger& logger) {
            relay.script("GET", "/v1/machines", {HttpResponse::json(200, body)});
            runTask(KivoAPI(credentialsFor(relay.url()), loopbackSession(), logger).machines());
        },
    };
    // Bare scalars never get this far: the reader refuses them as invalid JSON.
    const QByteArray bodies[] = {"{\"machines\":[" + machine + "]}", "{}", R"({"error":"not here"})"};

    for (std::size_t entry = 0; entry < std::size(entries); ++entry) {
        for (const QByteArray& body : bodies) {
            CapturingLogger log;
            const std::string label = "entry " + std::to_string(entry) + ", body " + body.toStdString();
            // Returning normally and throwing another type are both reported with the label, and
            // the loop goes on, so one run shows each failing pair of entry and body.
            try {
                entries[entry](body, log.logger);
                ADD_FAILURE() << label << ": decoded";
            } catch (const KivoAPIError& error) {
                EXPECT_EQ(error, KivoAPIError::makeDecoding(QStringLiteral("machines is not an array")))
                    << label;
            } catch (const std::exception& error) {
                ADD_FAILURE() << label << ": " << error.what();
            }
            // A rejected body must not also be logged as skipped records.
            EXPECT_TRUE(log.lines.isEmpty()) << label;
        }
    }
}
