/*
 * Turns face names like "GeistMono-Medium" into QFonts and registers the bundled Geist fonts from
 * resources on first use. font and isInstalled both register first, then split the face name into
 * a family and a weight. When the family is neither bundled nor installed, font falls back to the
 * fixed-pitch or general system font but keeps the requested weight and, for mono faces, the
 * monospace hint. sansName and monoName build face names from a weight.
 */
#include "model/Geist.h"

#include "platform/FixedPitchFont.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>

namespace {

const QString kResourceDir = QStringLiteral(":/corvanta/fonts");

// Maps weights onto the four bundled styles: Bold and anything heavier become Bold, and every
// other weight, lighter ones included, becomes Regular.
QString suffixFor(QFont::Weight weight)
{
    switch (weight) {
    case QFont::Bold:
    case QFont::ExtraBold:
    case QFont::Black:
        return QStringLiteral("Bold");
    case QFont::DemiBold:
        return QStringLiteral("SemiBold");
    case QFont::Medium:
        return QStringLiteral("Medium");
    default:
        return QStringLiteral("Regular");
    }
}

struct Face {
    QString family;
    QFont::Weight weight = QFont::Normal;
    bool mono = false;
};

// "GeistMono-SemiBold" → Geist Mono at 600. Qt matches fonts by family and
// weight, not by PostScript face name.
Face parseFace(const QString& faceName)
{
    // Splits at the last dash, so only the final part is read as the style; a name without a dash
    // keeps the Normal weight.
    const qsizetype dash = faceName.lastIndexOf(u'-');
    const QString base = dash < 0 ? faceName : faceName.left(dash);
    const QString style = dash < 0 ? QString() : faceName.mid(dash + 1);

    Face f;
    // Whether a face is mono comes from its base name, so any family containing "Mono" gets the
    // monospace hint and the fixed-pitch fallback.
    f.mono = base.contains(QStringLiteral("Mono"));
    if (base == u"Geist") f.family = QStringLiteral("Geist");
    else if (base == u"GeistMono") f.family = QStringLiteral("Geist Mono");
    else f.family = base;

    static const QList<std::pair<QString, QFont::Weight>> weights = {
        {QStringLiteral("Thin"), QFont::Thin},         {QStringLiteral("UltraLight"), QFont::ExtraLight},
        {QStringLiteral("ExtraLight"), QFont::ExtraLight}, {QStringLiteral("Light"), QFont::Light},
        {QStringLiteral("Regular"), QFont::Normal},    {QStringLiteral("Medium"), QFont::Medium},
        {QStringLiteral("SemiBold"), QFont::DemiBold}, {QStringLiteral("Bold"), QFont::Bold},
        {QStringLiteral("ExtraBold"), QFont::ExtraBold}, {QStringLiteral("Heavy"), QFont::ExtraBold},
        {QStringLiteral("Black"), QFont::Black},
    };
    // Exact match only; an unknown style leaves the Normal default.
    for (const auto& [name, w] : weights)
        if (style == name) f.weight = w;
    return f;
}

bool familyInstalled(const QString& family)
{
    // A bundled family is known without listing every installed one.
    if (Geist::registerBundledFonts().contains(family, Qt::CaseInsensitive))
        return true;
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

} // namespace

namespace Geist {

QString sansName(QFont::Weight weight) { return QStringLiteral("Geist-") + suffixFor(weight); }

QString monoName(QFont::Weight weight) { return QStringLiteral("GeistMono-") + suffixFor(weight); }

QStringList registerBundledFonts()
{
    static bool done = false;
    static QStringList families;
    // Fonts can only be registered once a GUI application exists; until then the call returns the
    // empty list without setting done, so a later call tries again.
    if (done || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return families;
    done = true;
    const auto entries = QDir(kResourceDir).entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    for (const QString& name : entries) {
        const QString path = kResourceDir + u'/' + name;
        // The faces are stored uncompressed in the binary: registered from
        // there, not from a copy read through a file (a megabyte in all).
        const QResource resource(path);
        // Uncompressed resource data is registered in place through fromRawData, without a copy;
        // compressed faces are loaded from their resource path.
        const int id = resource.compressionAlgorithm() == QResource::NoCompression && resource.data()
            ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                  reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size())))
            : QFontDatabase::addApplicationFont(path);
        // A face that fails to register is skipped and the others still load.
        if (id < 0) continue;
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (!families.contains(family)) families.append(family);
    }
    return families;
}

bool isInstalled(const QString& faceName)
{
    registerBundledFonts();
    return familyInstalled(parseFace(faceName).family);
}

QFont font(const QString& faceName, qreal size)
{
    registerBundledFonts();
    const Face face = parseFace(faceName);
    QFont f;
    if (familyInstalled(face.family)) {
        f = QFont(face.family);
    } else {
        f = face.mono ? FixedPitchFont::font() : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    }
    if (face.mono) f.setStyleHint(QFont::Monospace);
    f.setWeight(face.weight);
    // Layout sizes are device-independent pixels; Qt's point is 4/3 of one.
    if (size > 0) f.setPointSizeF(size * 72.0 / 96.0);
    return f;
}

} // namespace Geist
