/*
 * Keeps scanned labels in a queue for whichever board comes next and in a map with one label per
 * slot, and remembers those whose boards passed. Adding a label checks nothing, so refusal() has
 * to be asked first. take() removes the label it hands out.
 */
#include "labels.h"

QString Labels::refusal(const QString &label, const QMap<QString, QString> &held) const
{
    if (next.contains(label))
        return QStringLiteral("label %1 is already waiting for a board; scanned twice? not taken again").arg(label);
    for (auto it = bySlot.cbegin(); it != bySlot.cend(); ++it)
        if (it.value() == label)
            return QStringLiteral("label %1 is already waiting for slot %2's board; not taken again").arg(label, it.key());
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        if (it.value() == label)
            return QStringLiteral("label %1 already belongs to the board in slot %2; not taken again").arg(label, it.key());
    const auto passed = passedAt.constFind(label);
    if (passed != passedAt.cend())
        return QStringLiteral("label %1 was recorded updated for another board at %2; not taken (a label is one board's)")
                .arg(label, passed.value());
    return QString();
}

QString Labels::forSlot(const QString &slot, const QString &label)
{
    // Empty when the slot had no label waiting, so an empty return means nothing was replaced.
    const QString replaced = bySlot.value(slot);
    bySlot.insert(slot, label);
    return replaced;
}

QString Labels::take(const QString &slot)
{
    // With L1 queued and L7 set for A, take(A) gives L7, then L1, then an empty string.
    const auto own = bySlot.find(slot);
    if (own != bySlot.end()) {
        const QString label = own.value();
        bySlot.erase(own);
        return label;
    }
    return next.isEmpty() ? QString() : next.takeFirst();
}

QStringList Labels::waiting() const
{
    QStringList all = next;
    for (auto it = bySlot.cbegin(); it != bySlot.cend(); ++it)
        all.append(QStringLiteral("%1 (for %2)").arg(it.value(), it.key()));
    return all;
}
