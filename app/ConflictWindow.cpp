/*
 * Lets the user choose, for each planned package whose own name is already taken on the target
 * pen, how it is handled, and then plans the transfer again. Each such package gets a table row
 * with a choice box, and m_rows keeps the plan index behind each box. Continue copies the plan's
 * choices, stores each box's WhenTaken under the key {plan index, 0}, replans the plan in place
 * and accepts; Cancel rejects and leaves the plan unchanged.
 */
#include "ConflictWindow.h"

#include "Catalogue.h"
#include "Texts.h"

#include "ui_ConflictWindow.h"

#include <QComboBox>
#include <QTimer>

ConflictWindow::ConflictWindow(TransferPlan& plan, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::ConflictWindow>())
    , m_plan(plan)
{
    m_ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    QTableWidget* table = m_ui->listConflict;
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    for (qsizetype i = 0; i < plan.plan.size(); ++i) {
        const PlannedItem& entry = plan.plan[i];
        if (!entry.ownNameTaken)
            continue;
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(entry.item.name));
        // As the book list shows it: without its type tag.
        table->setItem(row, 1, new QTableWidgetItem(bookNameOf(entry.item.title)));
        auto* choice = new QComboBox(table);
        choice->addItem(AppText::Skip, int(WhenTaken::Skip));
        // Without a free name, the box offers only skip and replace.
        if (!entry.nextFreeName.isEmpty())
            choice->addItem(moveChoice(entry.nextFreeName), int(WhenTaken::NextFree));
        else
            choice->setToolTip(AppText::CannotMove);
        choice->addItem(AppText::ReplaceChoice, int(WhenTaken::Replace));
        // A choice made earlier is preselected. If that choice is not offered, such as NextFree
        // with no free name, findData gives -1 and the box falls back to Skip at index 0.
        const int current = choice->findData(int(plan.choices.at(i, 0)));
        choice->setCurrentIndex(std::max(current, 0));
        choice->setAccessibleName(choiceName(entry.item.name));
        table->setCellWidget(row, 2, choice);
        m_choices.append(choice);
        m_rows.append(i);
    }
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(2);
    connect(m_ui->btnSkipAll, &QPushButton::clicked, this, [this] { setAll(int(WhenTaken::Skip)); });
    connect(m_ui->btnMoveAll, &QPushButton::clicked, this, [this] { setAll(int(WhenTaken::NextFree)); });
    connect(m_ui->btnContinue, &QPushButton::clicked, this, [this] {
        PlanChoices choices = m_plan.choices;
        for (qsizetype i = 0; i < m_choices.size(); ++i)
            choices.perStep.insert({ m_rows[i], 0 }, WhenTaken(m_choices[i]->currentData().toInt()));
        replanTransfer(m_plan, choices);
        accept();
    });
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

ConflictWindow::~ConflictWindow() = default;

// A package that cannot take the choice keeps its own.
void ConflictWindow::setAll(int choice)
{
    for (QComboBox* box : m_choices)
        if (const int index = box->findData(choice); index >= 0)
            box->setCurrentIndex(index);
}

int ConflictWindow::ask()
{
    // A zero-delay timer runs the hook once exec's event loop is running, so the hook can accept
    // or reject.
    if (shownHook)
        QTimer::singleShot(0, this, [this] { shownHook(*this); });
    return exec();
}
