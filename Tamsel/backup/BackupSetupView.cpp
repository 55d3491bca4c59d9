/*
 * Builds the widget behind the backup set-up sheet, with one screen per step of a BackupSetupFlow.
 * The flow owns what the user typed, the step, the working flag and the error. The view follows
 * the flow's `changed` signal: it rebuilds the screen when the step or the unlock method differs
 * from the one shown, and otherwise only refreshes labels, fields and which buttons are enabled.
 * Buttons and Return hand flow operations to BackupSetupFlow::run. makeSheet wraps the view in a
 * window-modal dialog. showUnshownKey asks the engine for a kept recovery key and opens either a
 * message box or a sheet at the key screen.
 */
#include "BackupSetupView.h"

#include "ButtonKeys.h"
#include "DialogFolder.h"
#include "ScreenStyle.h"
#include "journal/Text.h"
#include "sync/SyncEngine.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// Closes only through its content: Escape is the screen's own (its "Cancel"), the window's
// close does nothing.
class SheetDialog : public QDialog {
public:
    using QDialog::QDialog;
    // QDialog sends both Escape and the window's close to reject(). With an empty override the
    // dialog stays open either way, so the only way it closes is through the finish callback it
    // was built with.
    void reject() override {}
};

// Eats Return in a field and runs the field's own submit action instead of the
// dialog's default button, so one key press starts one operation.
class ReturnFilter : public QObject {
public:
    // The filter is parented to the watched field, so it is deleted together with that field when
    // the screen is rebuilt.
    ReturnFilter(std::function<void()> action, QObject *parent) : QObject(parent), m_action(std::move(action)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            // Both the main Return key and the keypad Enter count. Returning true keeps the press
            // from the dialog's default button, which would otherwise start the same operation a
            // second time; the flow itself does not refuse overlapping runs.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                m_action();
                return true;
            }
        }
        // Every other event goes on to the field untouched.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_action;
};

// Why a kept key is shown now, and what could not be checked. Kept by an earlier run, it
// may never have been shown, or been shown without Done; kept by this run, the answer to
// Replace Keys was lost.
QString unshownKeyText(const SyncEngine::UnshownKey &unshown)
{
    using Check = SyncEngine::UnshownKey::Check;
    // The answer to the change that made the key was lost (in this run or an earlier
    // one), or Tamsel ended before the key was confirmed.
    const bool answerLost = unshown.answerLost;
    // The order of these tests matters. inForceNotSetUp is handled first, whatever the key's
    // state. A confirmed check of an unchecked key is handled before the general confirmed case,
    // so a key shown while the server was unreachable gets the "now checked" wording instead of
    // the lost-answer wording.
    if (unshown.check == Check::inForceNotSetUp)
        return (answerLost ? QStringLiteral("Your new keys reached the backup server, but its answer didn't reach "
                                            "Tamsel. Your backup already uses this key. ")
                           : QStringLiteral("Tamsel closed before you confirmed saving this key, and your backup "
                                            "already uses it. "))
            + QStringLiteral("Backup isn't on on this computer yet, because the keyring didn't answer in time. "
                             "Tamsel turns it on when the keyring answers, or at the next start. ");
    if (unshown.check == Check::confirmed && unshown.state == KeptKey::State::unchecked)
        return unshown.newBackup
            ? QStringLiteral("Tamsel has now checked with the backup server: this key, shown when the server couldn't "
                             "be reached, is the one your backup uses. ")
            : QStringLiteral("Tamsel has now checked with the backup server: this key, shown when the server couldn't "
                             "be reached, is in force, and so is the passphrase you chose with it. Your earlier "
                             "passphrase and recovery key no longer unlock your backup. ");
    if (unshown.check == Check::confirmed)
        return answerLost ? QStringLiteral("Your new keys reached the backup server, but its answer didn't reach "
                                           "Tamsel. Your backup now uses this key. ")
                          : QStringLiteral("Tamsel closed before you confirmed saving this key, and your backup "
                                           "already uses it. ");
    // These two pieces are shared by the remaining checks, which each add their own middle
    // sentence.
    const QString why = answerLost ? QStringLiteral("Your new keys may have reached the backup server, but its "
                                                    "answer didn't reach Tamsel. ")
                                   : QStringLiteral("Tamsel closed before you confirmed saving this key. ");
    const QString unlessChanged =
        QStringLiteral("It unlocks your backup unless the backup was deleted or its keys were replaced since. ");
    // Every Check value has a case. Those already answered above only break. notInForce and
    // replacedElsewhere also break, because showUnshownKey reports them in a message box and never
    // reaches the key screen with them.
    switch (unshown.check) {
    case Check::confirmed:
    case Check::inForceNotSetUp:
        break;
    case Check::sessionEnded:
        return why
            + QStringLiteral("It couldn't be checked with the backup server, because your sign-in there has ended. ")
            + unlessChanged;
    case Check::unreachable:
        // The key was sent, but whether it arrived is not known.
        return why + QStringLiteral("The backup server couldn't be reached to check it, so it may not be in force. ")
            + (unshown.newBackup
                   ? QStringLiteral("If it didn't reach the server, your backup wasn't made. Keep this key until "
                                    "Tamsel has checked. ")
                   : QStringLiteral("If it didn't reach the server, your earlier passphrase and recovery key still "
                                    "unlock your backup: keep both, and this key, until Tamsel has checked. "))
            + QStringLiteral("Tamsel checks at the next start that reaches the server and says which key is in "
                             "force. ");
    case Check::notInForce:
    case Check::replacedElsewhere:
        break; // said in a message of its own
    case Check::backupOff:
        return why
            + QStringLiteral("Backup is off on this computer, so it wasn't checked with the backup server, and "
                             "backup stays off. ")
            + unlessChanged;
    }
    // An empty text leaves the key screen's header with only its general sentence about the
    // recovery key.
    return {};
}

// What takes the keyboard on a screen: its field, else the recovery key, else its main
// button. A screen reader reads the screen from there.
QWidget *firstControl(const QWidget *screen, QLineEdit *field, QPushButton *primary)
{
    if (field)
        return field;
    // findChild searches recursively. Only the recoveryKey screen has a label with this name; the
    // label is made keyboard-selectable, so it can take focus.
    if (auto *key = screen->findChild<QLabel *>(QStringLiteral("recoveryKeyLabel")))
        return key;
    // This may be null if a screen has no button row; both callers check the result before setting
    // focus.
    return primary;
}

// The default for the chooseSaveFile member. Qt's file dialog returns an empty path when the user
// cancels, and saveRecoveryKeyFile then writes nothing.
QString defaultChooseSaveFile(QWidget *parent, const QString &suggestedPath)
{
    return QFileDialog::getSaveFileName(parent, QString(), suggestedPath);
}

} // namespace

// The flow is created as a child of this view, so it is deleted with the view. The finish callback
// is handed on to the flow untouched.
BackupSetupView::BackupSetupView(SyncEngine &sync, BackupSetupFlow::Mode mode, bool hasHistory,
                                 std::function<void()> finish, QWidget *parent)
    : QWidget(parent), chooseSaveFile(defaultChooseSaveFile),
      m_flow(new BackupSetupFlow(sync, mode, hasHistory, std::move(finish), this))
{
    setObjectName(QStringLiteral("backupSetup"));
    setFixedWidth(ScreenStyle::scaledInt(460));
    ButtonKeys::install(this);
    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(16);
    m_layout->setContentsMargins(28, 28, 28, 28);

    // The error label is added once and outlives every screen: rebuild inserts each new screen at
    // index 0, which keeps the error below it.
    m_errorLabel = new QLabel(this);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    // Server and file-system texts may look like HTML; show them as they are.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ScreenStyle::setTextColor(m_errorLabel, ScreenStyle::failureColor());
    QFont callout = m_errorLabel->font();
    ScreenStyle::setPixelSize(callout, ScreenStyle::calloutSize);
    m_errorLabel->setFont(callout);
    m_layout->addWidget(m_errorLabel);

    // Escape does what the screen's "Cancel" does, where it has one that may be pressed.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut is active only while the focus is inside this view.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // The Cancel button is looked up on the current screen at the moment of the press, so the
        // shortcut keeps working across rebuilds. The key and done screens have no Cancel, so
        // Escape does nothing there. While an operation runs, the whole view is disabled, so
        // isEnabled() is false and Escape is ignored.
        auto *cancel = m_screen->findChild<QPushButton *>(QStringLiteral("cancelButton"));
        if (cancel && cancel->isEnabled())
            cancel->click();
    });

    // The step and method are recorded before the first build, so the first `changed` is compared
    // against what is actually on screen. The connection is made only after the screen exists.
    m_shownStep = m_flow->step();
    m_shownRecoveryMethod = m_flow->useRecoveryKey();
    rebuild();
    connect(m_flow, &BackupSetupFlow::changed, this, &BackupSetupView::flowChanged);
}

BackupSetupView::~BackupSetupView()
{
    // Passphrase text still held by the fields is overwritten before the widgets go. The flow, a
    // child of this view, overwrites its own copies in its own destructor.
    clearPassphraseFields();
}

void BackupSetupView::clearPassphraseFields()
{
    // Before the first rebuild there are no fields to clear.
    if (!m_screen)
        return;
    // Only password-echo fields (the passphrase and its confirmation) are treated as secret. The
    // email, code and recovery-key fields use normal echo and are left as they are.
    for (QLineEdit *field : m_screen->findChildren<QLineEdit *>()) {
        if (field->echoMode() == QLineEdit::Normal)
            continue;
        // Shares the field's own storage; text that others share too stays as it is.
        QString held = field->text();
        // A limit of 2 counts the field's own copy and `held`. Example: if nothing else shares the
        // storage, the count is 2 and the characters are zeroed; if a third copy exists, the count
        // is 3 and the storage is only released.
        BackupSetupFlow::overwrite(held, 2);
        field->clear();
    }
}

QDialog *BackupSetupView::makeSheet(SyncEngine &sync, BackupSetupFlow::Mode mode, bool hasHistory,
                                    std::function<void()> finish, QWidget *parent)
{
    // SheetDialog ignores reject(), so only the view's finish callback can close this dialog.
    // Window modality blocks the parent window alone.
    auto *dialog = new SheetDialog(parent);
    dialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // With a fixed-size constraint, the dialog takes the view's size hint each time a rebuild
    // changes the screen.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new BackupSetupView(sync, mode, hasHistory, std::move(finish), dialog));
    return dialog;
}

QCoro::Task<QDialog *> BackupSetupView::showUnshownKey(SyncEngine &sync, QWidget *parent,
                                                      std::function<void(QDialog *)> present)
{
    // The parent window may be destroyed while the engine is asked; the guarded pointer becomes
    // null in that case and is checked after the await.
    QPointer<QWidget> owner(parent);
    QCoro::Task<std::optional<SyncEngine::UnshownKey>> recovering = sync.recoverUnshownKey();
    const std::optional<SyncEngine::UnshownKey> unshown = co_await recovering;
    // Nothing to show, or the window (or the engine) went while the service was asked.
    if (!unshown || !owner)
        co_return nullptr;
    // A key shown before it could be checked turned out not to be in force: only that is said.
    using Check = SyncEngine::UnshownKey::Check;
    // In these two cases the key shown earlier unlocks nothing, so a message box reports it and no
    // key screen is opened.
    if (unshown->check == Check::notInForce || unshown->check == Check::replacedElsewhere) {
        const bool elsewhere = unshown->check == Check::replacedElsewhere;
        auto *box = new QMessageBox(owner);
        box->setObjectName(QStringLiteral("keyNotInForce"));
        // The box deletes itself once closed, so the pointer returned to the caller is only valid
        // until then.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Information);
        if (elsewhere)
            box->setText(unshown->newBackup ? QStringLiteral("Your backup was set up on another computer")
                                            : QStringLiteral("Your backup's keys were replaced on another computer"));
        else
            box->setText(unshown->newBackup ? QStringLiteral("Your backup wasn't made with the key Tamsel showed")
                                            : QStringLiteral("Your earlier keys still unlock your backup"));
        box->setAccessibleName(box->text()); // it has no title
        // Shown while the server's answer was missing, or while the key was in force.
        const bool unchecked = unshown->answerLost || unshown->state == KeptKey::State::unchecked;
        const QString checked = QStringLiteral("Tamsel has now checked with the backup server: the recovery key ")
            + unshown->key.description()
            + (unchecked ? QStringLiteral(", shown when the server couldn't be reached, ")
                         : QStringLiteral(", shown on this computer earlier, "));
        if (elsewhere)
            box->setInformativeText(
                checked + QStringLiteral("unlocks nothing. ")
                + (unshown->newBackup
                       ? QStringLiteral("The passphrase or recovery key set on that computer unlocks your backup.")
                       : QStringLiteral("The passphrase or recovery key set on that computer unlocks your backup; "
                                        "your earlier ones no longer do.")));
        else
            box->setInformativeText(
                checked + QStringLiteral("never reached it and unlocks nothing. ")
                + (unshown->newBackup ? QStringLiteral("Set up backup again when you like.")
                                      : QStringLiteral("Your earlier passphrase and recovery key are still the ones in "
                                                       "force.")));
        box->addButton(QMessageBox::Ok);
        // The caller's `present` decides how the box is shown; this function only builds it.
        present(box);
        co_return box;
    }
    // The finish callback needs the dialog, but the dialog exists only after makeSheet returns.
    // The shared holder is filled afterwards and read when finish runs. It holds a guarded pointer
    // rather than owning the dialog, so the dialog and its own callback do not keep each other
    // alive.
    auto sheet = std::make_shared<QPointer<QDialog>>();
    *sheet = makeSheet(sync, BackupSetupFlow::Mode::enable, false, [sheet] {
        if (QDialog *open = *sheet) {
            open->hide();
            open->deleteLater();
        }
    }, owner);
    (*sheet)->findChild<BackupSetupView *>()->flow().showUnshownKey(*unshown);
    present(*sheet);
    co_return *sheet;
}

void BackupSetupView::flowChanged()
{
    // Step defines only ==, hence the negation. Two recoveryKey steps count as equal only when
    // their keys are equal. Example: typing into the passphrase field emits `changed` without
    // changing the step, so the screen is only refreshed and the field keeps its cursor.
    if (!(m_flow->step() == m_shownStep) || m_flow->useRecoveryKey() != m_shownRecoveryMethod) {
        m_shownStep = m_flow->step();
        m_shownRecoveryMethod = m_flow->useRecoveryKey();
        rebuild();
    } else {
        refresh();
    }
}

void BackupSetupView::runOperation(QCoro::Task<void> (BackupSetupFlow::*operation)())
{
    // The member pointer is wrapped so that run() can call it on the flow. run() starts the
    // operation at once.
    m_flow->run([operation](BackupSetupFlow &flow) { return (flow.*operation)(); });
}

void BackupSetupView::submitOnReturn(QLineEdit *field, QCoro::Task<void> (BackupSetupFlow::*operation)())
{
    // Each Return press starts the operation through run(), with nothing clicked.
    field->installEventFilter(new ReturnFilter([this, operation] { runOperation(operation); }, field));
}

void BackupSetupView::addHeader(const QString &title, const QString &message)
{
    auto *header = new QWidget(m_screen);
    auto *layout = new QVBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *titleLabel = new QLabel(title, header);
    titleLabel->setObjectName(QStringLiteral("title"));
    QFont titleFont = titleLabel->font();
    ScreenStyle::setPixelSize(titleFont, ScreenStyle::title2Size);
    titleFont.setWeight(QFont::DemiBold);
    titleLabel->setFont(titleFont);
    auto *messageLabel = new QLabel(message, header);
    messageLabel->setObjectName(QStringLiteral("message"));
    messageLabel->setTextFormat(Qt::PlainText); // the code screen's carries the typed e-mail
    messageLabel->setWordWrap(true);
    ScreenStyle::setSecondaryText(messageLabel);
    layout->addWidget(titleLabel);
    layout->addWidget(messageLabel);
    m_screen->layout()->addWidget(header);
    // The code screen's message is kept, so refresh can rewrite it with the address as the engine
    // spells it once sendCode has set it.
    if (m_flow->step().kind == BackupSetupFlow::Step::Kind::code)
        m_codeMessage = messageLabel;
    // The sheet is named by its screen (the first run's sheet, which shows it inside, by its own).
    if (dynamic_cast<SheetDialog *>(window()))
        window()->setAccessibleName(title);
}

QLineEdit *BackupSetupView::addField(const QString &name, const QString &label, const QString &placeholder,
                                     bool secure, const QString &value,
                                     void (BackupSetupFlow::*setter)(const QString &))
{
    auto *field = new QLineEdit(value, m_screen);
    field->setObjectName(name);
    // The placeholder goes once typing starts; the name stays for a screen reader.
    field->setAccessibleName(label);
    field->setPlaceholderText(placeholder);
    ScreenStyle::useReadablePlaceholder(field);
    if (secure)
        field->setEchoMode(QLineEdit::Password);
    // textEdited fires only for the user's own edits, not for setText. This keeps refresh's
    // setText calls from feeding back into the flow.
    connect(field, &QLineEdit::textEdited, m_flow, [flow = m_flow, setter](const QString &text) { (flow->*setter)(text); });
    m_screen->layout()->addWidget(field);
    return field;
}

void BackupSetupView::addButtonRow(QPushButton *secondary, bool withCancel, QPushButton *primary)
{
    auto *row = new QWidget(m_screen);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 0);
    if (secondary) {
        secondary->setParent(row);
        secondary->setObjectName(QStringLiteral("secondaryButton"));
        // Only the primary button is the default, so Return cannot land on Resend or a method
        // toggle.
        secondary->setAutoDefault(false);
        layout->addWidget(secondary);
    }
    layout->addStretch(1);
    m_progress = new QProgressBar(row);
    m_progress->setObjectName(QStringLiteral("progress"));
    // A range of 0 to 0 makes the bar a busy indicator with no value. refresh shows it only while
    // an operation runs.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(ScreenStyle::scaledInt(48), ScreenStyle::scaledInt(12));
    layout->addWidget(m_progress);
    if (withCancel) {
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), row);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        cancel->setAutoDefault(false);
        // Cancel starts no operation; it calls the finish callback directly.
        connect(cancel, &QPushButton::clicked, m_flow, [flow = m_flow] { flow->finish(); });
        layout->addWidget(cancel);
    }
    primary->setParent(row);
    primary->setObjectName(QStringLiteral("primaryButton"));
    primary->setDefault(true);
    layout->addWidget(primary);
    // refresh enables or disables this button according to the step's own condition.
    m_primary = primary;
    m_screen->layout()->addWidget(row);
}

void BackupSetupView::rebuild()
{
    using Kind = BackupSetupFlow::Step::Kind;
    if (m_screen) {
        // The old screen's passphrase fields are overwritten first, before the screen is scheduled
        // for deletion.
        clearPassphraseFields();
        // Its own button may be what changed the step, so it goes once that click is over.
        m_screen->hide();
        m_screen->deleteLater();
    }
    m_screen = new QWidget(this);
    m_screen->setObjectName(QStringLiteral("screen"));
    auto *layout = new QVBoxLayout(m_screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // Inserting at index 0 puts the new screen above the error label.
    m_layout->insertWidget(0, m_screen);
    // All per-screen pointers are reset, so refresh never touches widgets of the old screen; each
    // case below sets only the ones it builds.
    m_primary = nullptr;
    m_emailField = nullptr;
    m_codeField = nullptr;
    m_codeMessage = nullptr;
    m_keyInForceBox = nullptr;
    m_keyInForceLabel = nullptr;
    m_entryField = nullptr;

    BackupSetupFlow &flow = *m_flow;
    // The step is copied, so the key screen keeps its key for its labels even if the flow's step
    // changes later.
    const BackupSetupFlow::Step step = flow.step();
    switch (step.kind) {
    case Kind::email: {
        addHeader(flow.mode() == BackupSetupFlow::Mode::restore ? QStringLiteral("Restore your writing")
                                                                : QStringLiteral("Private cloud backup"),
                  QStringLiteral("Enter your email. We'll send a six-digit code; there is no password for your "
                                 "account."));
        m_emailField = addField(QStringLiteral("emailField"), QStringLiteral("Email"), QStringLiteral("you@example.com"),
                                false, flow.email(), &BackupSetupFlow::setEmail);
        m_emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        // When signing in again, the address stays the stored account's. The field is both
        // read-only and disabled, so it does not become the entry field and focus goes to Send
        // Code instead.
        m_emailField->setReadOnly(flow.mode() == BackupSetupFlow::Mode::reauthenticate);
        m_emailField->setEnabled(flow.mode() != BackupSetupFlow::Mode::reauthenticate);
        submitOnReturn(m_emailField, &BackupSetupFlow::sendCode);
        if (m_emailField->isEnabled())
            m_entryField = m_emailField;
        auto *send = new QPushButton(QStringLiteral("Send Code"));
        connect(send, &QPushButton::clicked, this, [this] { runOperation(&BackupSetupFlow::sendCode); });
        addButtonRow(nullptr, true, send);
        break;
    }
    case Kind::code: {
        addHeader(QStringLiteral("Check your email"), QString());
        m_codeField = addField(QStringLiteral("codeField"), QStringLiteral("6-digit code"),
                               QStringLiteral("6-digit code"), false, flow.code(), &BackupSetupFlow::setCode);
        QFont codeFont = m_codeField->font();
        ScreenStyle::setPixelSize(codeFont, ScreenStyle::title2Size);
        codeFont.setStyleHint(QFont::Monospace);
        codeFont.setFamily(QStringLiteral("monospace"));
        m_codeField->setFont(codeFont);
        submitOnReturn(m_codeField, &BackupSetupFlow::verifyCode);
        m_entryField = m_codeField;
        auto *resend = new QPushButton(QStringLiteral("Resend"));
        // Resending keeps the step at code: setStep returns early for an unchanged step, while
        // setCode with an empty text emits `changed`, and refresh then empties the field.
        connect(resend, &QPushButton::clicked, this, [this] { runOperation(&BackupSetupFlow::sendCode); });
        auto *proceed = new QPushButton(QStringLiteral("Continue"));
        connect(proceed, &QPushButton::clicked, this, [this] { runOperation(&BackupSetupFlow::verifyCode); });
        addButtonRow(resend, true, proceed);
        break;
    }
    case Kind::createPassphrase: {
        addHeader(QStringLiteral("Choose an encryption passphrase"),
                  QStringLiteral("Your writing is encrypted on this computer before it is uploaded. The passphrase "
                                 "never leaves this computer and is separate from your email sign-in. A few random "
                                 "words work well."));
        // The minimum in the placeholder is read from the same constant that canCreate checks.
        // Neither passphrase field gets a Return filter, so Return falls to the default button,
        // which stays disabled until canCreate holds.
        m_entryField = addField(
            QStringLiteral("passphraseField"), QStringLiteral("Passphrase"),
            QStringLiteral("Passphrase (at least %1 characters)").arg(BackupSetupFlow::minimumPassphraseLength), true,
            flow.passphrase(), &BackupSetupFlow::setPassphrase);
        addField(QStringLiteral("confirmationField"), QStringLiteral("Confirm passphrase"),
                 QStringLiteral("Confirm passphrase"), true, flow.confirmation(), &BackupSetupFlow::setConfirmation);
        // The scope picker is shown only when there is earlier writing. Otherwise the flow keeps
        // its default scope, allHistory.
        if (flow.hasHistory()) {
            auto *picker = new QWidget(m_screen);
            auto *pickerLayout = new QHBoxLayout(picker);
            pickerLayout->setContentsMargins(0, 0, 0, 0);
            pickerLayout->addWidget(new QLabel(QStringLiteral("Back up"), picker), 0, Qt::AlignTop);
            auto *choices = new QVBoxLayout;
            auto *group = new QButtonGroup(picker);
            const std::pair<BackupScope, QString> options[] = {
                {BackupScope::allHistory, QStringLiteral("All my writing, including earlier days")},
                {BackupScope::fromStartDate, QStringLiteral("Only from today onward")},
            };
            for (const auto &[scope, label] : options) {
                auto *choice = new QRadioButton(label, picker);
                choice->setObjectName(scope == BackupScope::allHistory ? QStringLiteral("allHistoryChoice")
                                                                       : QStringLiteral("fromStartDateChoice"));
                choice->setChecked(flow.scope() == scope);
                group->addButton(choice);
                connect(choice, &QRadioButton::toggled, m_flow, [flow = m_flow, scope](bool on) {
                    // toggled fires for the button being unchecked as well as for the one being
                    // checked; only the checked one sets the scope.
                    if (on)
                        flow->setScope(scope);
                });
                choices->addWidget(choice);
            }
            pickerLayout->addLayout(choices, 1);
            layout->addWidget(picker);
        }
        // Backup is not on yet, but the service already holds a record opened by this key.
        m_keyInForceBox = new QWidget(m_screen);
        auto *held = new QVBoxLayout(m_keyInForceBox);
        held->setContentsMargins(0, 0, 0, 0);
        auto *note = new QLabel(QStringLiteral("The backup server already holds your backup's key, locked with this "
                                               "recovery key. Write the recovery key down now. Backup turns on once "
                                               "this computer finishes setting it up: press Create Backup to try "
                                               "again."),
                                m_keyInForceBox);
        note->setWordWrap(true);
        held->addWidget(note);
        m_keyInForceLabel = new QLabel(m_keyInForceBox);
        m_keyInForceLabel->setObjectName(QStringLiteral("keyInForce"));
        m_keyInForceLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        m_keyInForceLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        held->addWidget(m_keyInForceLabel);
        layout->addWidget(m_keyInForceBox);
        auto *create = new QPushButton(QStringLiteral("Create Backup"));
        connect(create, &QPushButton::clicked, this, [this] { runOperation(&BackupSetupFlow::confirmPassphrase); });
        addButtonRow(nullptr, true, create);
        break;
    }
    case Kind::unlock: {
        const bool recovery = flow.useRecoveryKey();
        addHeader(QStringLiteral("Unlock your backup"),
                  recovery ? QStringLiteral("Enter the recovery key you saved when you set up backup.")
                           : QStringLiteral("Enter the encryption passphrase you chose when you set up backup."));
        if (recovery) {
            QLineEdit *field = addField(QStringLiteral("recoveryKeyField"), QStringLiteral("Recovery key"),
                                        QStringLiteral("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"), false,
                                        flow.recoveryKeyText(), &BackupSetupFlow::setRecoveryKeyText);
            field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
            m_entryField = field;
        } else {
            QLineEdit *field =
                addField(QStringLiteral("passphraseField"), QStringLiteral("Passphrase"), QStringLiteral("Passphrase"),
                         true, flow.passphrase(), &BackupSetupFlow::setPassphrase);
            submitOnReturn(field, &BackupSetupFlow::unlockBackup);
            m_entryField = field;
        }
        // Switching the method changes useRecoveryKey, which flowChanged treats as a reason to
        // rebuild, so the other field takes this one's place.
        auto *toggle = new QPushButton(recovery ? QStringLiteral("Use passphrase") : QStringLiteral("Use recovery key"));
        connect(toggle, &QPushButton::clicked, this, &BackupSetupView::toggleUnlockMethod);
        auto *unlock = new QPushButton(QStringLiteral("Unlock"));
        connect(unlock, &QPushButton::clicked, this, [this] { runOperation(&BackupSetupFlow::unlockBackup); });
        addButtonRow(toggle, true, unlock);
        break;
    }
    case Kind::recoveryKey: {
        // When the flow was opened by showUnshownKey, the explanation of the kept key comes before
        // the general sentence.
        addHeader(QStringLiteral("Save your recovery key"),
                  (flow.unshownKey() ? unshownKeyText(*flow.unshownKey()) : QString())
                      + QStringLiteral("If you forget your passphrase, this key is the only other way to unlock "
                                       "your backup. Nobody, including us, can recover it for you."));
        auto *keyLabel = new QLabel(step.key.description(), m_screen);
        keyLabel->setObjectName(QStringLiteral("recoveryKeyLabel"));
        keyLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        keyLabel->setAlignment(Qt::AlignCenter);
        // It takes the focus first, so a screen reader says what it is and reads it out.
        keyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        keyLabel->setAccessibleName(QStringLiteral("Recovery key: ") + step.key.description());
        keyLabel->setStyleSheet(
            QStringLiteral("QLabel { padding: 12px; border-radius: 8px; background: rgba(128, 128, 128, 20); }"));
        layout->addWidget(keyLabel);
        auto *actions = new QHBoxLayout;
        auto *copy = new QPushButton(QStringLiteral("Copy"), m_screen);
        copy->setObjectName(QStringLiteral("copyButton"));
        copy->setAutoDefault(false);
        connect(copy, &QPushButton::clicked, this, [this] { copyRecoveryKey(m_flow->step().key); });
        auto *save = new QPushButton(QStringLiteral("Save as File…"), m_screen);
        save->setObjectName(QStringLiteral("saveButton"));
        save->setAutoDefault(false);
        connect(save, &QPushButton::clicked, this, [this] { saveRecoveryKeyFile(m_flow->step().key); });
        actions->addWidget(copy);
        actions->addWidget(save);
        actions->addStretch(1);
        layout->addLayout(actions);
        auto *saved = new QCheckBox(QStringLiteral("I've stored my recovery key somewhere safe"), m_screen);
        saved->setObjectName(QStringLiteral("savedCheck"));
        saved->setChecked(flow.savedRecoveryKey());
        connect(saved, &QCheckBox::toggled, m_flow, &BackupSetupFlow::setSavedRecoveryKey);
        layout->addWidget(saved);
        auto *done = new QPushButton(QStringLiteral("Done"));
        connect(done, &QPushButton::clicked, this, [this] {
            // keyShown tells the engine first, while the step still holds the key. setStep emits
            // `changed`, and a listener may delete this view then; the guard keeps finish from
            // running on a deleted view.
            QPointer<BackupSetupView> self(this);
            m_flow->keyShown();
            m_flow->setStep(BackupSetupFlow::Step{BackupSetupFlow::Step::Kind::done, {}});
            if (self)
                m_flow->finish();
        });
        // The key screen has no Cancel: it closes only through Done, which stays disabled until
        // the saved box is checked.
        addButtonRow(nullptr, false, done);
        break;
    }
    case Kind::done: {
        // verifyCode moves to this step only when sign-in resumed an existing backup.
        addHeader(QStringLiteral("You're signed in"), QStringLiteral("Backup has resumed."));
        auto *done = new QPushButton(QStringLiteral("Done"));
        connect(done, &QPushButton::clicked, m_flow, [flow = m_flow] { flow->finish(); });
        addButtonRow(nullptr, false, done);
        break;
    }
    }
    m_screen->show();
    refresh();
    if (QWidget *first = firstControl(m_screen, m_entryField, m_primary))
        first->setFocus();
}

void BackupSetupView::refresh()
{
    using Kind = BackupSetupFlow::Step::Kind;
    const BackupSetupFlow &flow = *m_flow;
    // This notices the moment an operation ends, so focus is restored once and not on every
    // refresh.
    const bool workEnded = m_wasWorking && !flow.isWorking();
    m_wasWorking = flow.isWorking();
    // Disabling the whole view during an operation also disables every button, Cancel included, so
    // nothing can start a second run.
    setEnabled(!flow.isWorking());
    // Disabling took the keyboard from the screen; give it back, to a field after a failure
    // with the text selected so that the corrected entry replaces it.
    if (workEnded) {
        if (QWidget *first = firstControl(m_screen, m_entryField, m_primary))
            first->setFocus();
        // After a failure the entry is selected, so typing the corrected text replaces it.
        if (m_entryField && flow.error())
            m_entryField->selectAll();
    }
    if (m_progress)
        m_progress->setVisible(flow.isWorking());
    m_errorLabel->setVisible(flow.error().has_value());
    m_errorLabel->setText(flow.error().value_or(QString()));
    if (m_keyInForceBox) {
        m_keyInForceBox->setVisible(flow.keyInForce().has_value());
        m_keyInForceLabel->setText(flow.keyInForce() ? flow.keyInForce()->description() : QString());
    }

    // The text is set only when it differs, so refreshing while typing does not move the cursor.
    // After sendCode, this shows the address as the account keeps it.
    if (m_emailField && m_emailField->text() != flow.email())
        m_emailField->setText(flow.email());
    if (m_codeField && m_codeField->text() != flow.code())
        m_codeField->setText(flow.code());
    if (m_codeMessage)
        m_codeMessage->setText(QStringLiteral("Enter the code sent to ") + flow.email() + QStringLiteral("."));

    if (!m_primary)
        return;
    bool enabled = true;
    switch (flow.step().kind) {
    case Kind::email:
        // The only test of the address here is that it contains an '@'.
        enabled = flow.email().contains(QLatin1Char('@'));
        break;
    case Kind::code:
        // Counted in graphemes: "12345" keeps Continue disabled, "123456" enables it, and longer
        // entries are allowed through.
        enabled = Text::graphemeCount(flow.code()) >= 6;
        break;
    case Kind::createPassphrase:
        enabled = flow.canCreate();
        break;
    case Kind::unlock:
        enabled = flow.canUnlock();
        break;
    case Kind::recoveryKey:
        enabled = flow.savedRecoveryKey();
        break;
    // Done is always enabled.
    case Kind::done:
        break;
    }
    m_primary->setEnabled(enabled);
}

void BackupSetupView::toggleUnlockMethod()
{
    m_flow->setUseRecoveryKey(!m_flow->useRecoveryKey());
    // The error is cleared because it came from the other unlock method.
    m_flow->setError(std::nullopt);
}

void BackupSetupView::copyRecoveryKey(const RecoveryKey &key)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared first, then given the key as plain text.
    clipboard->clear();
    clipboard->setText(key.description());
}

void BackupSetupView::saveRecoveryKeyFile(const RecoveryKey &key)
{
    // The file dialog opens at dialogStartFolder with a suggested file name.
    const QString path =
        chooseSaveFile(window(), QDir(dialogStartFolder()).filePath(QStringLiteral("Tamsel Recovery Key.txt")));
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    // Only the owner may read the key, whatever the umask or a file it replaces allowed.
    bool written = file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (written) {
        const QByteArray text = m_flow->recoveryKeyFileText(key).toUtf8();
        // A short write counts as a failure just like a failed open.
        written = file.write(text) == text.size();
    }
    // The error text names the file and the cause, never the key.
    if (!written || !file.commit())
        m_flow->setError(file.errorString());
}
