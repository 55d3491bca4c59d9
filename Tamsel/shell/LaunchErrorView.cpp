#include "LaunchErrorView.h"
#include "ScreenStyle.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

LaunchErrorView::LaunchErrorView(const QString &errorDescription, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(12);
    layout->addStretch();

    auto *heading = new QLabel(QString::fromUtf8(title), this);
    heading->setObjectName(QStringLiteral("launchErrorTitle"));
    QFont headingFont = heading->font();
    ScreenStyle::setPixelSize(headingFont, ScreenStyle::title3Size);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto *detail = new QLabel(errorDescription, this);
    detail->setObjectName(QStringLiteral("launchErrorDetail"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ScreenStyle::setPixelSize(mono, ScreenStyle::captionSize);
    detail->setFont(mono);
    ScreenStyle::setSecondaryText(detail);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    detail->setAlignment(Qt::AlignCenter);
    layout->addWidget(detail);

    layout->addStretch();
}
