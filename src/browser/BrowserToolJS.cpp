/*
 * Builds the page scripts the browser tools run. Each is an immediately invoked function that
 * finds its element with querySelector, then acts and returns 'ok', returns text, or throws. Every
 * selector and text passes through lit() first, so it enters the script only as a quoted string
 * literal. The timeout is the one value inserted as a number.
 */
#include "browser/BrowserToolJS.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace BrowserToolJS {

QString lit(const QString& text)
{
    // Wraps the text in a one-element array so Qt serializes a lone string, then strips the
    // brackets. For example, a"b becomes ["a\"b"] and then "a\"b", quotes included.
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Falls back to an empty literal if the output is too short to hold the brackets.
    if (json.size() < 2) return QStringLiteral("\"\"");
    json = json.mid(1, json.size() - 2).trimmed();
    QString s = QString::fromUtf8(json);
    // JSON allows these two raw inside strings; a script literal does not.
    s.replace(QChar(0x2028), QLatin1String("\\u2028"));
    s.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return s;
}

namespace {

QString element(const QString& s)
{
    // The thrown message joins the literal to its prefix, so a missing #x throws not-found: #x.
    return QStringLiteral("var el=document.querySelector(") + s + QStringLiteral(");if(!el){throw 'not-found: '+") + s
        + QStringLiteral(";}");
}

} // namespace

QString read(const std::optional<QString>& selector)
{
    // Without a selector it reads the whole body, and returns an empty string when the document
    // has no body.
    if (!selector) return QStringLiteral("(function(){return document.body ? document.body.innerText : '';})()");
    return QStringLiteral("(function(){") + element(lit(*selector)) + QStringLiteral("return el.innerText;})()");
}

QString click(const QString& selector)
{
    return QStringLiteral("(function(){") + element(lit(selector)) + QStringLiteral("el.click();return 'ok';})()");
}

QString type(const QString& selector, const QString& text)
{
    return QStringLiteral("(function(){") + element(lit(selector)) + QStringLiteral("el.focus();el.value=") + lit(text)
        + QStringLiteral(";el.dispatchEvent(new Event('input',{bubbles:true}));"
                         "el.dispatchEvent(new Event('change',{bubbles:true}));return 'ok';})()");
}

QString scroll(const std::optional<QString>& to, const std::optional<QString>& selector)
{
    if (selector)
        return QStringLiteral("(function(){") + element(lit(*selector))
            + QStringLiteral("el.scrollIntoView();return 'ok';})()");
    if (to && *to == QLatin1String("top")) return QStringLiteral("(function(){window.scrollTo(0,0);return 'ok';})()");
    // Any to other than "top", including none, scrolls to the bottom. A selector takes precedence
    // over to.
    return QStringLiteral("(function(){window.scrollTo(0,document.scrollingElement.scrollHeight);return 'ok';})()");
}

QString waitFor(const QString& selector, qint64 timeoutMs)
{
    const QString s = lit(selector);
    // Resolves at once if the element already exists. Otherwise it polls every 100 ms until the
    // element appears or timeoutMs passes, at which point it rejects. Both paths clear the
    // interval.
    return QStringLiteral("(function(){return new Promise(function(res,rej){if(document.querySelector(") + s
        + QStringLiteral(")){return res('ok');}var t=setInterval(function(){if(document.querySelector(") + s
        + QStringLiteral(")){clearInterval(t);res('ok');}},100);setTimeout(function(){clearInterval(t);rej('timeout: '+")
        + s + QStringLiteral(");},") + QString::number(timeoutMs) + QStringLiteral(");});})()");
}

} // namespace BrowserToolJS
