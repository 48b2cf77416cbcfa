#pragma once

#include <QList>
#include <QString>

// Web addresses and e-mail addresses in prose: addresses with a scheme
// ("https://…"), host names starting with "www." or ending in a common
// generic top-level domain, and e-mail addresses (as "mailto:"). Trailing
// punctuation and unbalanced closing brackets are left out. Linear in the
// text's length.
struct DetectedLink {
    qsizetype start = 0;
    qsizetype length = 0;
    QString url;
    bool operator==(const DetectedLink&) const = default;
};
Q_DECLARE_TYPEINFO(DetectedLink, Q_RELOCATABLE_TYPE);

QList<DetectedLink> detectLinks(const QString& text);
