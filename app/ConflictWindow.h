#pragma once

#include "PlanFacts.h"

#include <QDialog>

#include <memory>

namespace Ui {
class ConflictWindow;
}
class QComboBox;

// Asks, for each package whose own number is held on the target pen by a different book,
// whether it is skipped, goes under the free number proposed for it, or replaces that book; then
// plans again with those choices. Packages that cannot move can only be skipped or replace.
// Books the pen holds already are not asked about: they are never copied again.
class ConflictWindow : public QDialog {
    Q_OBJECT
public:
    // `plan` must outlive the window; it is planned again with the choices when the user continues.
    ConflictWindow(TransferPlan& plan, QWidget* parent = nullptr);
    ~ConflictWindow() override;

    // The choice box of each taken package, in the plan's order: item 0 skips, then (when it can
    // move) the proposed name, then the replacement; each item's data is its WhenTaken.
    QList<QComboBox*> choices() const { return m_choices; }

    // Test seam: answers the window instead of a person (accept() or reject()).
    static inline std::function<void(ConflictWindow&)> shownHook;
    int ask();

private:
    void setAll(int choice);

    std::unique_ptr<Ui::ConflictWindow> m_ui;
    TransferPlan& m_plan;
    QList<QComboBox*> m_choices;
    QList<qsizetype> m_rows; // plan index of each choice box
};
