#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

// The labels a scanner read that no board has taken yet, and those whose
// boards passed: a label is one board's. Each waits either for the next
// board to arrive (oldest first) or for the next board of one slot.
class Labels
{
public:
    // Why `label` cannot be taken now, or empty: read twice while it waits,
    // or recorded updated for a board already. `held` is what the boards in
    // the slots hold, by slot name (a board's own label is its, too).
    QString refusal(const QString &label, const QMap<QString, QString> &held) const;
    // Waits for the next board, or the next board of slot `slot` (by its
    // name); returns the label it replaces there, if any.
    void forNextBoard(const QString &label) { next.append(label); }
    QString forSlot(const QString &slot, const QString &label);
    // The label of the board that arrives in `slot`: the one for the slot,
    // else the oldest for the next board; empty when none waits.
    QString take(const QString &slot);
    // What take(slot) would return now, left waiting.
    QString nextFor(const QString &slot) const { return bySlot.value(slot, next.value(0)); }
    // A label taken by a board it turned out not to be meant for (the
    // updated board restarting) waits again, first.
    void giveBack(const QString &label) { next.prepend(label); }
    // Its board passed at `at` ("14:02:11"): it is no other board's.
    void passed(const QString &label, const QString &at) { passedAt.insert(label, at); }

    bool anyForNextBoard() const { return !next.isEmpty(); }
    QStringList forNextBoard() const { return next; }
    // Every label that waits, those for a slot as "L7 (for A)".
    QStringList waiting() const;

private:
    QStringList next;
    QMap<QString, QString> bySlot; // slot name -> label
    QHash<QString, QString> passedAt;
};
