// Web and e-mail addresses found in message text (UTF-8 input).

#include "FuzzSupport.h"

#include "../tests/common/LinkDetectorReference.h"
#include "composer/LinkDetector.h"

namespace {

// Decodes the bytes as UTF-8 before running detectLinks, so that checkLinearCost can time the
// detector on raw input. Invalid sequences come out as whatever QString::fromUtf8 puts in their
// place.
QList<DetectedLink> detect(const QByteArray& bytes) { return detectLinks(QString::fromUtf8(bytes)); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const QString text = QString::fromUtf8(input);
    const QList<DetectedLink> links = detectLinks(text);

    // Holds the end of the previous link. Each link must start at or after it, so the links come
    // in order and never overlap. Links at 0..5 and then 5..8 pass, since touching is allowed; a
    // second link starting at 4 fails.
    qsizetype cursor = 0;
    for (const DetectedLink& l : links) {
        FUZZ_CHECK(l.start >= cursor && l.length > 0 && l.start + l.length <= text.size(),
                   "links in order, apart and inside the text");
        const QString body = text.sliced(l.start, l.length);
        FUZZ_CHECK(l.url == body || l.url == QStringLiteral("http://") + body || l.url == QStringLiteral("mailto:") + body,
                   "a link's address is its text, with at most a scheme put before it");
        cursor = l.start + l.length;
    }

    // The plain detector it replaced is quadratic: only short texts.
    if (text.size() <= 4096)
        FUZZ_CHECK(links == LinkDetectorReference::detectLinks(text), "differs from the quadratic detector");

    FuzzSupport::checkLinearCost(input, [](const QByteArray& b) { detect(b); }, "detectLinks", 8);
    return 0;
}
