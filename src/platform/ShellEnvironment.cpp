/*
 * Builds the PATH that children search for tools and looks names up along it. enriched keeps the
 * base PATH first, then appends fixed system folders, ~/.local/bin and the bin folder of the
 * newest nvm Node version. That version comes from listing the nvm folder and ordering its names
 * with nvmNameLess, which compares versionParts' numbers. findOnSearchPath walks the PATH in order
 * with a caller-supplied executable test.
 */
#include "platform/ShellEnvironment.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

namespace ShellEnvironment {

namespace {

std::optional<QList<qulonglong>> versionParts(const QString& name)
{
    // Accepts "v18", "18.2.0" or "v20.11.1"; names such as "lts" or "v18-rc" fail the anchors and
    // count as non-versions.
    static const QRegularExpression re(QStringLiteral("^v?(\\d+(?:\\.\\d+)*)$"));
    const auto m = re.match(name);
    if (!m.hasMatch()) return std::nullopt;
    QList<qulonglong> parts;
    for (const auto& p : m.captured(1).split(u'.')) {
        bool ok = false;
        const qulonglong n = p.toULongLong(&ok);
        // A part too large for 64 bits fails here and makes the whole name a non-version.
        if (!ok) return std::nullopt;
        parts.append(n);
    }
    return parts;
}

} // namespace

bool nvmNameLess(const QString& a, const QString& b)
{
    const auto va = versionParts(a);
    const auto vb = versionParts(b);
    if (!va && !vb) return a < b;
    if (!va) return true;
    if (!vb) return false;
    const auto n = std::max(va->size(), vb->size());
    for (qsizetype i = 0; i < n; ++i) {
        // Missing parts count as zero, so "v18" and "v18.0" tie here and fall through to text
        // order, where "v18" comes first.
        const qulonglong x = i < va->size() ? va->at(i) : 0;
        const qulonglong y = i < vb->size() ? vb->at(i) : 0;
        // Numeric, not text, order: "v9.0.0" sorts before "v10.0.0" because 9 < 10.
        if (x != y) return x < y;
    }
    return a < b;
}

QStringList sortedNvmNames(QStringList names)
{
    std::sort(names.begin(), names.end(), nvmNameLess);
    return names;
}

QStringList nvmVersionsNewestFirst(const QString& home)
{
    QDir dir(home + QStringLiteral("/.nvm/versions/node"));
    if (!dir.exists()) return {};
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    names = sortedNvmNames(names);
    std::reverse(names.begin(), names.end());
    return names;
}

QProcessEnvironment enriched() { return enriched(QProcessEnvironment::systemEnvironment()); }

QProcessEnvironment enriched(const QProcessEnvironment& base)
{
    QProcessEnvironment env = base;
    QStringList elements;
    // The existing PATH keeps its precedence; the added folders only extend it, and duplicates are
    // not removed.
    if (env.contains(QStringLiteral("PATH"))) elements << env.value(QStringLiteral("PATH"));
    elements << QStringLiteral("/opt/homebrew/bin") << QStringLiteral("/usr/local/bin")
             << QStringLiteral("/usr/bin") << QStringLiteral("/bin");
    if (env.contains(QStringLiteral("HOME"))) {
        const QString home = env.value(QStringLiteral("HOME"));
        elements << home + QStringLiteral("/.local/bin");
        const QStringList versions = nvmVersionsNewestFirst(home);
        if (!versions.isEmpty())
            elements << home + QStringLiteral("/.nvm/versions/node/") + versions.first() + QStringLiteral("/bin");
    }
    env.insert(QStringLiteral("PATH"), elements.join(u':'));
    return env;
}

QString findOnSearchPath(const QString& name, const QProcessEnvironment& env, const IsExecutable& isExecutable)
{
    // A name with a slash is already a path, not a search name, so it is never looked up here.
    if (name.isEmpty() || name.contains(u'/')) return QString();
    const QStringList folders = env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        if (!folder.startsWith(u'/')) continue;
        const QString candidate = QDir::cleanPath(folder + u'/' + name);
        if (isExecutable(candidate)) return candidate;
    }
    return QString();
}

} // namespace ShellEnvironment
