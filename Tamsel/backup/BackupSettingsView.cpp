/*
 * Provides the backup pane of the Settings window and the dialog that replaces the passphrase and
 * recovery key. The pane builds every section once. refresh() then shows or hides them from
 * SyncEngine's state, and the engine's signals rerun it, so the pane follows the engine rather
 * than its own button presses. Each sheet opens through present() and is kept in a member, so a
 * second press opens no second copy. Long operations run as QCoro tasks that check a QPointer to
 * the view after their await. RotateCredentialsView switches from a form to a key display and
 * counts rotations that are running.
 */
#include "BackupSettingsView.h"

#include "BackupSetupView.h"
#include "BackupStatusText.h"
#include "ButtonKeys.h"
#include "ConflictResolutionView.h"
#include "DiskEncryption.h"
#include "ScreenStyle.h"
#include "Updater.h"
#include "journal/JournalStore.h"
#include "journal/Text.h"
#include "sync/SyncEngine.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimeZone>
#include <QVBoxLayout>
#include <limits>

namespace {

// A wrapping label in the secondary text style, used for explanations under buttons and for the
// privacy text.
QLabel *secondaryText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    ScreenStyle::setSecondaryText(label);
    return label;
}

QLabel *errorText(QWidget *parent)
{
    // Starts hidden; it is shown only when there is an error message to put in it.
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("error"));
    // Server texts may look like HTML; show them as they are.
    label->setTextFormat(Qt::PlainText);
    ScreenStyle::setTextColor(label, ScreenStyle::failureColor());
    label->setWordWrap(true);
    label->hide();
    return label;
}

// A recovery key's text form, monospaced and selectable so it can be copied.
QLabel *recoveryKeyText(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel *titleText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    ScreenStyle::setPixelSize(font, ScreenStyle::title2Size);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QPushButton *button(const QString &text, const char *name, QWidget *parent)
{
    auto *result = new QPushButton(text, parent);
    result->setObjectName(QLatin1String(name));
    // Not auto-default: in a dialog a focused auto-default button would take Return, which stays
    // with the dialog's default button.
    result->setAutoDefault(false);
    return result;
}

QGroupBox *section(const QString &title, const char *name, QWidget *parent)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

// The locale's long date without the weekday: month name, day and year.
QString monthDayYearFormat(const QLocale &locale)
{
    // Example: the long format "dddd, MMMM d, yyyy" loses "dddd, " to the first pattern and
    // becomes "MMMM d, yyyy". The second pattern trims separators that a weekday at either end
    // leaves behind, so "d MMMM yyyy, dddd" ends as "d MMMM yyyy".
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("d{3,}[\\s,.]*")));
    format.remove(QRegularExpression(QStringLiteral("^[\\s,./-]+|[\\s,/-]+$")));
    return format;
}

} // namespace

// --- the pane ---

BackupSettingsView::BackupSettingsView(SyncEngine &sync, JournalStore &store, Updater &updater, QWidget *parent)
    : QWidget(parent), m_sync(sync), m_store(store), m_updater(updater)
{
    setObjectName(QStringLiteral("backupSettings"));
    ButtonKeys::install(this);
    // sizeHint below reads this width back through maximumWidth, which setFixedWidth sets to the
    // same value.
    setFixedWidth(ScreenStyle::scaledInt(520));
    // Vertically the pane takes no more height than its hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(this);

    // Without an account.
    m_setupSection = section(tr("Private cloud backup"), "setupSection", this);
    {
        auto *box = new QVBoxLayout(m_setupSection);
        // Also after turning off, while the cloud backup stays for other computers.
        QLabel *intro = secondaryText(tr("Backup is off on this computer. Turn on backup to keep an encrypted copy "
                                         "that only you can unlock, and to restore it on a new computer."),
                                      m_setupSection);
        intro->setObjectName(QStringLiteral("setupText"));
        box->addWidget(intro);
        auto *row = new QHBoxLayout;
        auto *setUp = button(tr("Set Up Backup…"), "setUpBackup", m_setupSection);
        auto *restore = button(tr("Restore from Backup…"), "restoreBackup", m_setupSection);
        // Both buttons open the same setup sheet, each in a different mode.
        connect(setUp, &QPushButton::clicked, this, [this] { showSetup(BackupSetupFlow::Mode::enable); });
        connect(restore, &QPushButton::clicked, this, [this] { showSetup(BackupSetupFlow::Mode::restore); });
        row->addWidget(setUp);
        row->addWidget(restore);
        row->addStretch();
        box->addLayout(row);
    }
    layout->addWidget(m_setupSection);

    // With an account.
    m_accountSection = section(tr("Private cloud backup"), "accountSection", this);
    {
        auto *box = new QVBoxLayout(m_accountSection);
        m_accountRows = new QFormLayout;
        m_email = new QLabel(m_accountSection);
        m_email->setObjectName(QStringLiteral("account"));
        m_email->setTextFormat(Qt::PlainText);
        m_accountRows->addRow(tr("Account"), m_email);
        // The status line is its own widget tied to the engine, so refresh() here never sets its
        // text.
        auto *status = new BackupStatusText(m_sync, m_accountSection);
        status->setObjectName(QStringLiteral("status"));
        status->wrapToHostWidth();
        m_accountRows->addRow(tr("Status"), status);
        m_scope = new QLabel(m_accountSection);
        m_scope->setObjectName(QStringLiteral("scope"));
        m_accountRows->addRow(tr("Backing up"), m_scope);
        // Its label is set by refresh() from the conflict count, and the whole row is hidden when
        // there are none.
        m_conflicts = button(QString(), "conflicts", m_accountSection);
        connect(m_conflicts, &QPushButton::clicked, this, &BackupSettingsView::showConflicts);
        // The form stretches fields that can grow; a button keeps the size of its label.
        m_conflicts->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        m_accountRows->addRow(tr("Conflicts"), m_conflicts);
        box->addLayout(m_accountRows);

        auto *row = new QHBoxLayout;
        m_backUpNow = button(tr("Back Up Now"), "backUpNow", m_accountSection);
        // refresh() shows this button only when the engine needs a sign-in or an unlock.
        m_signInAgain = button(tr("Sign In Again…"), "signInAgain", m_accountSection);
        connect(m_backUpNow, &QPushButton::clicked, this, &BackupSettingsView::backUpNow);
        connect(m_signInAgain, &QPushButton::clicked, this,
                [this] { showSetup(BackupSetupFlow::Mode::reauthenticate); });
        row->addWidget(m_backUpNow);
        row->addWidget(m_signInAgain);
        row->addStretch();
        box->addLayout(row);
    }
    layout->addWidget(m_accountSection);

    m_keysSection = section(tr("Keys"), "keysSection", this);
    {
        auto *box = new QVBoxLayout(m_keysSection);
        box->addWidget(secondaryText(
            tr("Lost your passphrase or recovery key? While this computer is unlocked you can replace both."),
            m_keysSection));
        auto *change = button(tr("Change Passphrase and Recovery Key…"), "changeKeys", m_keysSection);
        connect(change, &QPushButton::clicked, this, &BackupSettingsView::showRotation);
        box->addWidget(change, 0, Qt::AlignLeft);
    }
    layout->addWidget(m_keysSection);

    m_removeSection = section(QString(), "removeSection", this);
    {
        auto *box = new QVBoxLayout(m_removeSection);
        auto *turnOff = button(tr("Turn Off Backup on This Computer"), "turnOff", m_removeSection);
        auto *remove = button(tr("Delete Cloud Backup…"), "deleteBackup", m_removeSection);
        // The returned task is not kept; turnOffBackup reports its own outcome through setError.
        connect(turnOff, &QPushButton::clicked, this, [this] { turnOffBackup(); });
        connect(remove, &QPushButton::clicked, this, &BackupSettingsView::confirmDelete);
        box->addWidget(turnOff, 0, Qt::AlignLeft);
        box->addWidget(remove, 0, Qt::AlignLeft);
        box->addWidget(secondaryText(tr("Turning off keeps the cloud backup for your other computers. Deleting removes "
                                        "it permanently. Writing on this computer is never deleted."),
                                     m_removeSection));
    }
    layout->addWidget(m_removeSection);

    // In either layout: a set-up may have ended before its key was shown.
    m_unshownKey = new QLabel(tr("A new recovery key is waiting to be shown: Tamsel couldn't reach the backup server "
                                 "to check it. Tamsel asks again when it next starts, and after a few starts it shows "
                                 "the key even if the server stays out of reach."),
                              this);
    m_unshownKey->setObjectName(QStringLiteral("unshownKey"));
    m_unshownKey->setWordWrap(true);
    layout->addWidget(m_unshownKey);

    // Said once the server confirmed it, whatever the keyring still has to remove here.
    m_deleted = new QLabel(tr("Your cloud backup was deleted."), this);
    m_deleted->setObjectName(QStringLiteral("cloudBackupDeleted"));
    m_deleted->setWordWrap(true);
    // Also when a start learned it before the pane was made.
    m_deleted->setVisible(m_sync.cloudBackupWasDeleted());
    layout->addWidget(m_deleted);

    // Without a configured updater the Updates section is not built at all.
    if (m_updater.isConfigured()) {
        auto *updates = section(tr("Updates"), "updatesSection", this);
        auto *box = new QVBoxLayout(updates);
        auto *automatic = new QCheckBox(tr("Automatically check for updates"), updates);
        automatic->setObjectName(QStringLiteral("automaticUpdates"));
        automatic->setChecked(m_updater.automaticallyChecksForUpdates());
        // The binding goes both ways: the box writes the setting, and the updater's change signal
        // writes it back, so a change made elsewhere shows here too.
        connect(automatic, &QCheckBox::toggled, &m_updater, &Updater::setAutomaticallyChecksForUpdates);
        connect(&m_updater, &Updater::automaticallyChecksForUpdatesChanged, automatic,
                [this, automatic] { automatic->setChecked(m_updater.automaticallyChecksForUpdates()); });
        auto *check = button(tr("Check for Updates…"), "checkForUpdates", updates);
        // Enabled only while the updater says a check can start; canCheckForUpdatesChanged keeps
        // this current.
        check->setEnabled(m_updater.canCheckForUpdates());
        connect(check, &QPushButton::clicked, &m_updater, &Updater::checkForUpdates);
        connect(&m_updater, &Updater::canCheckForUpdatesChanged, check,
                [this, check] { check->setEnabled(m_updater.canCheckForUpdates()); });
        box->addWidget(automatic);
        box->addWidget(check, 0, Qt::AlignLeft);
        layout->addWidget(updates);
    }

    auto *privacy = section(tr("How your writing stays private"), "privacySection", this);
    {
        auto *box = new QVBoxLayout(privacy);
        const QString journal = m_store.writer().path();
        // An empty journal path skips the disk check and counts as not encrypted; otherwise the
        // folder holding the journal is tested.
        const bool diskEncrypted =
            !journal.isEmpty() && DiskEncryption::holdsEncrypted(QFileInfo(journal).absolutePath());
        QLabel *text = secondaryText(privacyText(diskEncrypted), privacy);
        text->setObjectName(QStringLiteral("privacy"));
        QFont callout = text->font();
        ScreenStyle::setPixelSize(callout, ScreenStyle::calloutSize);
        text->setFont(callout);
        box->addWidget(text);
    }
    layout->addWidget(privacy);

    // Added last, so an error appears at the bottom of the pane.
    m_errorLine = errorText(this);
    layout->addWidget(m_errorLine);

    // Any of these four engine changes can alter which sections show or what they say, so each one
    // reruns the whole refresh.
    connect(&m_sync, &SyncEngine::accountChanged, this, &BackupSettingsView::refresh);
    connect(&m_sync, &SyncEngine::statusChanged, this, &BackupSettingsView::refresh);
    connect(&m_sync, &SyncEngine::conflictsChanged, this, &BackupSettingsView::refresh);
    connect(&m_sync, &SyncEngine::unshownKeyWaitingChanged, this, &BackupSettingsView::refresh);
    // refresh() never touches the deletion notice; this signal shows it, and only the arrival of
    // an account hides it again.
    connect(&m_sync, &SyncEngine::cloudBackupDeleted, m_deleted, &QWidget::show);
    // Done, whoever finished it (a pass, after a deletion whose answer was lost): an
    // earlier attempt's error is no longer true.
    connect(&m_sync, &SyncEngine::cloudBackupDeleted, this, [this] { setError(std::nullopt); });
    // Backup set up again: the notice of an earlier deletion is done.
    connect(&m_sync, &SyncEngine::accountChanged, m_deleted, [this] {
        if (m_sync.account())
            m_deleted->hide();
    });
    // Sets the initial visibility and texts from the engine's current state.
    refresh();
}

QString BackupSettingsView::privacyText(bool diskEncrypted)
{
    // Only the sentence about the local copy depends on diskEncrypted; the rest is the same for
    // every journal.
    return tr("Each day is encrypted on this computer with AES-256-GCM before it is uploaded. The key is unlocked only "
              "by your passphrase or recovery key, neither of which leaves this computer, and your email sign-in "
              "can't decrypt anything. The server stores ciphertext and sees only your email, ")
        + tr("how many entries you have, their sizes and when they were uploaded. ")
        + (diskEncrypted ? tr("On this computer your writing is stored unencrypted, protected by your user account "
                              "and your disk encryption. ")
                         : tr("On this computer your writing is stored unencrypted, protected by your user account. "))
        + tr("If you lose both the passphrase and the recovery key, and no unlocked computer remains, the backup "
             "cannot be recovered.");
}

QSize BackupSettingsView::sizeHint() const
{
    // A box layout adds up its items' hints as if nothing wrapped; the pane knows its width.
    const int paneWidth = maximumWidth();
    QLayout *sections = layout();
    return {paneWidth, sections->hasHeightForWidth() ? sections->totalHeightForWidth(paneWidth)
                                                     : sections->totalSizeHint().height()};
}

QString BackupSettingsView::scopeText(const SyncAccount &account, const QLocale &locale)
{
    // Only the other scope has a start to show: it reads "From <date> onward", or "From setup
    // onward" when no start date is stored.
    if (account.backupScope == BackupScope::allHistory)
        return tr("All writing");
    QString start = tr("setup");
    if (account.scopeStartDate) {
        // The start becomes a date-time in UTC, and it is formatted in that spec rather than the
        // local zone. monthDayYearFormat supplies a format without the weekday.
        const QDateTime noon = QDateTime::fromMSecsSinceEpoch(account.scopeStartDate->date().roundedMSecsSinceEpoch(),
                                                              QTimeZone::utc());
        start = locale.toString(noon, monthDayYearFormat(locale));
    }
    return tr("From ") + start + tr(" onward");
}

void BackupSettingsView::refresh()
{
    // Every section's visibility below follows from whether this optional holds an account.
    const std::optional<SyncAccount> &account = m_sync.account();
    m_setupSection->setVisible(!account);
    m_accountSection->setVisible(account.has_value());
    m_keysSection->setVisible(account.has_value());
    m_removeSection->setVisible(account.has_value());
    m_unshownKey->setVisible(m_sync.unshownKeyWaiting());
    if (account) {
        m_email->setText(account->email);
        // The account texts are updated only while there is an account; once it is gone the
        // section is hidden and keeps its old texts.
        m_scope->setText(scopeText(*account));
    }
    // Example: three conflicts give "Review 3…" and show the row; zero hides the whole Conflicts
    // row, label included.
    const auto count = qsizetype(m_sync.conflicts().size());
    m_conflicts->setText(tr("Review %1…").arg(count));
    m_accountRows->setRowVisible(m_conflicts, count > 0);
    const SyncStatus::Case status = m_sync.status().statusCase();
    // Back Up Now stays pressable in every state except syncing.
    m_backUpNow->setEnabled(status != SyncStatus::Case::syncing);
    m_signInAgain->setVisible(status == SyncStatus::Case::needsSignIn || status == SyncStatus::Case::needsUnlock);
}

void BackupSettingsView::setError(std::optional<QString> message)
{
    // std::nullopt clears and hides the line; any message, even an empty one, shows it.
    m_error = std::move(message);
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
}

void BackupSettingsView::backUpNow()
{
    m_sync.syncNow();
}

QCoro::Task<void> BackupSettingsView::turnOffBackup()
{
    // The pane can be destroyed while the engine works. The QPointer then turns null and the
    // result is dropped.
    QPointer<BackupSettingsView> self(this);
    // Every exception is caught and turned into a message, because the caller drops the returned
    // task and nothing else would see the failure.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> turningOff = m_sync.turnOff();
        co_await std::move(turningOff);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success clears any earlier error; a failure shows the message that BackupSetupFlow derives
    // from the exception.
    if (self)
        self->setError(failure ? std::optional(BackupSetupFlow::errorMessage(failure)) : std::nullopt);
}

QCoro::Task<void> BackupSettingsView::deleteCloudBackup()
{
    // This follows the same pattern as turnOffBackup. The deletion notice itself comes from the
    // engine's cloudBackupDeleted signal, not from here.
    QPointer<BackupSettingsView> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> deletion = m_sync.deleteBackup();
        co_await std::move(deletion);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->setError(failure ? std::optional(BackupSetupFlow::errorMessage(failure)) : std::nullopt);
}

void BackupSettingsView::present(QDialog *sheet)
{
    // Window-modal, so it blocks only the Settings window; open() returns at once instead of
    // running a nested event loop.
    sheet->setWindowModality(Qt::WindowModal);
    // The sheet is freed once it finishes, whichever button or key ended it.
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->open();
}

void BackupSettingsView::dismiss(QPointer<QDialog> &sheet)
{
    if (QDialog *open = sheet) {
        // The member is cleared before hiding, so the show guards see no sheet and a second
        // dismiss of the same member does nothing.
        sheet = nullptr;
        open->hide();
        // The sheet is hidden at once and freed on a later pass of the event loop.
        open->deleteLater();
    }
}

void BackupSettingsView::showSetup(BackupSetupFlow::Mode mode)
{
    // One setup sheet at a time; a second press while it is open does nothing.
    if (m_setupSheet)
        return;
    bool hasHistory = false;
    // A failing read leaves hasHistory false, and the sheet still opens.
    try {
        hasHistory = m_store.hasSeveralDays();
    } catch (const std::exception &) {
        // An unreadable journal offers no choice of what to back up.
    }
    QDialog *sheet = BackupSetupView::makeSheet(m_sync, mode, hasHistory, [this] {
        m_setupMode.reset();
        dismiss(m_setupSheet);
    }, this);
    // The mode is kept while the sheet lives. Both the finish callback and the sheet's destruction
    // clear it, so it is reset however the sheet goes.
    m_setupMode = mode;
    m_setupSheet = sheet;
    connect(sheet, &QObject::destroyed, this, [this] { m_setupMode.reset(); });
    present(sheet);
}

void BackupSettingsView::showRotation()
{
    // One rotation sheet at a time.
    if (m_rotationSheet)
        return;
    // The finish callback first closes the sheet, then asks whether a rotation's answer was lost.
    // If it was, a separate sheet shows the unshown key; that sheet is opened with its own
    // window-modal open() rather than through present().
    m_rotationSheet = new RotateCredentialsView(m_sync, [this] {
        dismiss(m_rotationSheet);
        // Cancelled after a lost answer: the service may already hold the new key, and
        // the person has seen none that opens it.
        if (m_sync.rotationAnswerLost())
            BackupSetupView::showUnshownKey(m_sync, this, [](QDialog *sheet) {
                sheet->setWindowModality(Qt::WindowModal);
                sheet->open();
            });
    }, this);
    present(m_rotationSheet);
}

void BackupSettingsView::showConflicts()
{
    // One conflicts sheet at a time.
    if (m_conflictsSheet)
        return;
    QDialog *sheet = ConflictListView::makeSheet(m_sync, [this] { dismiss(m_conflictsSheet); }, this);
    m_conflictsSheet = sheet;
    present(sheet);
}

void BackupSettingsView::confirmDelete()
{
    // A second press while the confirmation is open does nothing.
    if (m_deleteConfirmation)
        return;
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(tr("Delete your cloud backup?"));
    box->setText(tr("Delete your cloud backup?"));
    box->setInformativeText(
        tr("Every encrypted copy on the server and your account are deleted. Your writing on this computer stays."));
    QPushButton *remove = box->addButton(tr("Delete Cloud Backup"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Cancel is the default, so Return alone never deletes the backup.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QDialog::finished, box, &QObject::deleteLater);
    // Only the Delete button starts the deletion; Cancel or Escape leave everything as it is.
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *clicked) {
        if (clicked == remove)
            deleteCloudBackup();
    });
    m_deleteConfirmation = box;
    box->open();
}

// --- the key rotation sheet ---

RotateCredentialsView::RotateCredentialsView(SyncEngine &sync, std::function<void()> onFinish, QWidget *parent)
    : QDialog(parent), m_sync(sync), m_onFinish(std::move(onFinish))
{
    setObjectName(QStringLiteral("rotateCredentials"));
    setAccessibleName(tr("Change passphrase and recovery key"));
    ButtonKeys::install(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    // 460 wide; the height follows whichever state is shown.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // 460 minus the 28-pixel margins on both sides gives 404 before scaling, the width both panels
    // share.
    const int contentWidth = ScreenStyle::scaledInt(460 - 2 * 28);

    // The form panel. refresh() keeps exactly one of this and m_after visible, switching to
    // m_after once a rotation succeeds.
    m_before = new QWidget(this);
    m_before->setFixedWidth(contentWidth);
    {
        auto *box = new QVBoxLayout(m_before);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(14);
        box->addWidget(titleText(tr("Change passphrase and recovery key"), m_before));
        m_passphrase = new QLineEdit(m_before);
        m_passphrase->setObjectName(QStringLiteral("passphrase"));
        m_passphrase->setPlaceholderText(tr("New passphrase"));
        ScreenStyle::useReadablePlaceholder(m_passphrase);
        // The placeholder doubles as the accessible name, since the field has no label.
        m_passphrase->setAccessibleName(m_passphrase->placeholderText());
        m_passphrase->setEchoMode(QLineEdit::Password);
        m_confirmation = new QLineEdit(m_before);
        m_confirmation->setObjectName(QStringLiteral("confirmation"));
        m_confirmation->setPlaceholderText(tr("Confirm new passphrase"));
        ScreenStyle::useReadablePlaceholder(m_confirmation);
        m_confirmation->setAccessibleName(m_confirmation->placeholderText());
        m_confirmation->setEchoMode(QLineEdit::Password);
        connect(m_passphrase, &QLineEdit::textChanged, this, &RotateCredentialsView::refresh);
        connect(m_confirmation, &QLineEdit::textChanged, this, &RotateCredentialsView::refresh);
        box->addWidget(m_passphrase);
        box->addWidget(m_confirmation);
        m_errorLine = errorText(m_before);
        box->addWidget(m_errorLine);
        // Holds a key the service may already use after a failed run; refresh() shows it only
        // while m_keyInForce has a value.
        m_keyInForceBox = new QWidget(m_before);
        {
            auto *held = new QVBoxLayout(m_keyInForceBox);
            held->setContentsMargins(0, 0, 0, 0);
            m_keyInForceNote = secondaryText(QString(), m_keyInForceBox);
            m_keyInForceNote->setObjectName(QStringLiteral("keyInForceNote"));
            held->addWidget(m_keyInForceNote);
            m_keyInForceText = recoveryKeyText(QStringLiteral("keyInForce"), m_keyInForceBox);
            held->addWidget(m_keyInForceText);
        }
        box->addWidget(m_keyInForceBox);

        auto *row = new QHBoxLayout;
        row->addStretch();
        m_progress = new QProgressBar(m_before);
        m_progress->setObjectName(QStringLiteral("progress"));
        // A range of 0 to 0 makes the bar an indeterminate busy indicator; refresh() shows it only
        // while a rotation runs.
        m_progress->setRange(0, 0);
        m_progress->setTextVisible(false);
        m_progress->setMaximumWidth(ScreenStyle::scaledInt(60));
        row->addWidget(m_progress);
        m_cancel = button(tr("Cancel"), "cancel", m_before);
        connect(m_cancel, &QPushButton::clicked, this, [this] { m_onFinish(); });
        row->addWidget(m_cancel);
        m_replace = new QPushButton(tr("Replace Keys"), m_before);
        m_replace->setObjectName(QStringLiteral("replaceKeys"));
        // Return presses Replace Keys until refresh() moves the default to Done.
        m_replace->setDefault(true);
        connect(m_replace, &QPushButton::clicked, this, [this] { replaceKeys(); });
        row->addWidget(m_replace);
        box->addLayout(row);
    }
    layout->addWidget(m_before);

    m_after = new QWidget(this);
    m_after->setFixedWidth(contentWidth);
    {
        auto *box = new QVBoxLayout(m_after);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(14);
        box->addWidget(titleText(tr("Your new recovery key"), m_after));
        box->addWidget(secondaryText(tr("The old passphrase and recovery key no longer unlock your backup."), m_after));
        m_keyText = recoveryKeyText(QStringLiteral("recoveryKey"), m_after);
        box->addWidget(m_keyText);
        m_saved = new QCheckBox(tr("I've stored my new recovery key somewhere safe"), m_after);
        m_saved->setObjectName(QStringLiteral("saved"));
        connect(m_saved, &QCheckBox::toggled, this, &RotateCredentialsView::refresh);
        box->addWidget(m_saved);
        auto *row = new QHBoxLayout;
        row->addStretch();
        m_done = new QPushButton(tr("Done"), m_after);
        m_done->setObjectName(QStringLiteral("done"));
        // Done tells the engine the key was shown, then ends the sheet through the caller's
        // callback.
        connect(m_done, &QPushButton::clicked, this, [this] {
            if (m_newKey)
                m_sync.recoveryKeyShown(*m_newKey);
            m_onFinish();
        });
        row->addWidget(m_done);
        box->addLayout(row);
    }
    layout->addWidget(m_after);
    // Sets the starting panel and button states before the dialog is first shown.
    refresh();
}

void RotateCredentialsView::refresh()
{
    // Once a new key exists only the key panel shows; nothing returns to the form.
    m_before->setVisible(!m_newKey);
    m_after->setVisible(m_newKey.has_value());
    // Example: with a passphrase of enough graphemes and an equal confirmation, Replace Keys
    // enables while no run is working; a confirmation one character off keeps it disabled.
    const QString passphrase = m_passphrase->text();
    // One rotation at a time: a second press (or Return) while one runs would build a
    // second key change, and only one of them can be the service's.
    m_replace->setEnabled(!m_isWorking && Text::graphemeCount(passphrase) >= BackupSetupFlow::minimumPassphraseLength
                          && Text::equal(passphrase, m_confirmation->text()));
    m_progress->setVisible(m_isWorking);
    // The service may already hold the new keys: the sheet stays until every run's
    // outcome is shown.
    m_cancel->setEnabled(!m_isWorking);
    m_errorLine->setVisible(m_error.has_value());
    m_errorLine->setText(m_error.value_or(QString()));
    // The held key stays visible across failed runs until a run finds that the service never had
    // it.
    m_keyInForceBox->setVisible(m_keyInForce.has_value());
    m_keyInForceText->setText(m_keyInForce ? m_keyInForce->description() : QString());
    // The wording depends on whether the key is known to be in force or only may be.
    m_keyInForceNote->setText(
        m_keyMayBeInForce
            ? tr("Your new keys may have reached the backup server, but its answer didn't reach Tamsel. If they did, "
                 "your backup now uses the new passphrase and this new recovery key, and the old ones no longer "
                 "unlock it. Write the key down now, then press Replace Keys again to finish; Tamsel also checks "
                 "with the server when it can.")
            : tr("Your backup already uses the new passphrase and this new recovery key; the old ones no longer "
                 "unlock it. Write the key down now, then press Replace Keys again to finish on this computer."));
    if (m_newKey) {
        m_keyText->setText(m_newKey->description());
        m_done->setEnabled(m_saved->isChecked());
        // The default moves to Done once, so Return then finishes the sheet, but only after the
        // box is checked and Done is enabled.
        if (!m_done->isDefault()) {
            m_replace->setDefault(false);
            m_done->setDefault(true);
        }
    }
}

QCoro::Task<void> RotateCredentialsView::replaceKeys()
{
    // Runs are counted, so m_isWorking clears only when the last running rotation ends; the
    // refresh() that follows disables the button at once.
    ++m_runs;
    m_isWorking = true;
    refresh();
    QPointer<RotateCredentialsView> self(this);
    // Read before the await, since the fields can change while the engine works.
    const QString passphrase = m_passphrase->text();
    std::optional<RecoveryKey> key;
    std::exception_ptr failure;
    try {
        QCoro::Task<RecoveryKey> rotation = m_sync.rotateCredentials(passphrase);
        key = co_await std::move(rotation);
    } catch (...) {
        failure = std::current_exception();
    }
    // The dialog may be gone after the await, and then nothing here is touched.
    if (!self)
        co_return;
    if (failure) {
        m_error = BackupSetupFlow::errorMessage(failure);
        // A key the engine holds from an unfinished rotation comes first, then one it sent without
        // getting an answer. A failure with neither clears only a key that was merely possibly in
        // force.
        if (std::optional<RecoveryKey> held = m_sync.unfinishedRotationKey()) {
            m_keyInForce = std::move(held);
            m_keyMayBeInForce = false;
        } else if (std::optional<RecoveryKey> sent = m_sync.unconfirmedRotationKey()) {
            // The service may hold it: shown at once, not only once Tamsel could check.
            m_keyInForce = std::move(sent);
            m_keyMayBeInForce = true;
        } else if (m_keyMayBeInForce) {
            // The service answered since: that key was never its.
            m_keyInForce.reset();
            m_keyMayBeInForce = false;
        }
        // On screen, not confirmed yet: should the service not hold it, the next check says so.
        if (m_keyInForce)
            m_sync.recoveryKeyDisplayed(*m_keyInForce);
    } else {
        // On success the key panel replaces the form and any earlier error goes.
        m_newKey = std::move(key);
        m_error.reset();
        m_sync.recoveryKeyDisplayed(*m_newKey);
    }
    // Example: a single run raised m_runs to 1 and brings it back to 0 here, so m_isWorking turns
    // false.
    m_isWorking = --m_runs > 0;
    // The change went through: the new passphrase is needed no more. Overwritten in place
    // once no run reads it, as the sheet's fields share their storage with this copy.
    QString typed = passphrase;
    // Only after a success, and with no other run left to read the fields: each field's text and
    // the copy are overwritten, then the fields are emptied.
    if (m_newKey && !m_isWorking) {
        for (QLineEdit *field : {m_passphrase, m_confirmation}) {
            QString held = field->text();
            BackupSetupFlow::overwrite(held, std::numeric_limits<int>::max());
            field->clear();
        }
        BackupSetupFlow::overwrite(typed, std::numeric_limits<int>::max());
    }
    // This final refresh switches panels or shows the error, and re-enables the buttons.
    refresh();
}

// Escape and closing the window end the sheet only while the form is idle. During a run, or once a
// new key is shown, the sheet stays until Done or the run's result.
void RotateCredentialsView::reject()
{
    if (!m_newKey && !m_isWorking)
        m_onFinish();
}
