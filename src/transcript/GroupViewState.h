#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <algorithm>

// What the user changed in one display group's views that the message does
// not say: kept with the message and the group's id while the group's row
// is out of view and its widgets are gone, and put back when it is rebuilt.
struct GroupViewState {
    bool expanded = false;    // a thinking block unfolded, a run of calls unfolded
    QSet<QString> openCards;  // the run's cards the user opened, by call key
    int textScroll = 0;       // where the thinking text was scrolled to
    QList<int> codeScroll;    // sideways offset of each code block of a text, in order

    bool isEmpty() const
    {
        return !expanded && openCards.isEmpty() && textScroll == 0 &&
               std::all_of(codeScroll.begin(), codeScroll.end(), [](int v) { return v == 0; });
    }
    bool operator==(const GroupViewState&) const = default;
};

// A message's groups by id.
using BubbleViewState = QMap<int, GroupViewState>;
