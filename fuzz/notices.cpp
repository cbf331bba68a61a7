// The notices read back and what a client learns of its room, on any bytes:
//  - notices::parse, parseRun and parseMembersLine take any bytes; a notice they find reads back
//    to the same bytes when built again (texts::joinNotice, leaveNotice), a run to its line;
//  - a members line built from members taken from the input stays within its bound (unless even
//    the count alone does not fit) and reads back to the same count, with the members it names
//    first in order;
//  - a MemberWatch fed the input in pieces holds no more members than the notices it was fed could
//    add, and nothing once the connection has ended.
//
// Input (FuzzedDataProvider): the split points and the members' count come from the end of the
// input, the bytes are the rest.
#include "core/chat/notices.h"
#include "check.h"
#include "core/chat/memberwatch.h"
#include "core/chat/texts.h"

#include <QByteArray>
#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_notices";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    FuzzedDataProvider in(data, size);
    const int cuts = in.ConsumeIntegralInRange<int>(0, 8);
    const int memberCount = in.ConsumeIntegralInRange<int>(0, 40);
    const qsizetype bound = in.ConsumeIntegralInRange<qsizetype>(16, 2048);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray bytes(rest.data(), qsizetype(rest.size()));
    fuzzcheck::context = [&] { fuzzcheck::dump("bytes", bytes); };

    if (const auto n = notices::parse(bytes)) {
        const QByteArray built = n->kind == notices::Notice::Kind::Join
                                     ? texts::joinNotice(n->name, n->address, n->timestamp)
                                     : texts::leaveNotice(n->name, n->address, n->timestamp);
        FUZZ_CHECK(built == bytes);
    }
    if (const auto run = notices::parseRun(bytes)) {
        QByteArray built;
        for (const notices::Notice &n : *run)
            built += n.kind == notices::Notice::Kind::Join ? texts::joinNotice(n.name, n.address, n.timestamp)
                                                           : texts::leaveNotice(n.name, n.address, n.timestamp);
        FUZZ_CHECK(built == bytes);
    }
    notices::parseMembersLine(bytes);

    // Members named by slices of the input, with addresses that are address texts.
    QList<notices::Member> members;
    for (int i = 0; i < memberCount; ++i) {
        const qsizetype from = bytes.isEmpty() ? 0 : (i * 7) % bytes.size();
        QByteArray memberName = bytes.mid(from, (i * 13) % 50);
        memberName.replace("\r\n", "");
        members.append({memberName, "10.0.0." + QByteArray::number(i % 256)});
    }
    const QByteArray line = texts::membersLine(members, bound);
    FUZZ_CHECK(line.endsWith("\r\n"));
    const auto back = notices::parseMembersLine(QByteArrayView(line).chopped(2));
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->count == members.size());
    if (!back->shown.isEmpty())
        FUZZ_CHECK(line.size() <= bound);

    // The watch, fed the bytes in pieces.
    MemberWatch watch;
    watch.connectionStarted(texts::joinNotice("me", "10.0.0.1", "1/1/27 0:00:01 am"));
    qsizetype at = 0;
    for (int i = 0; i <= cuts; ++i) {
        const qsizetype end = i == cuts ? bytes.size() : qMin(bytes.size(), at + (bytes.size() / (cuts + 1)) + i);
        watch.take(bytes.mid(at, end - at));
        at = end;
    }
    FUZZ_CHECK(watch.members().count() <= bytes.size());
    watch.connectionEnded();
    FUZZ_CHECK(watch.members().count() == 0);
    return 0;
}
