#pragma once

// Reads QR symbols out of a rendered picture with a real reader (zbar). Header-only: the tests that use it
// link Qt and zbar themselves.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <string>
#include <vector>
#include <zbar.h>

namespace velto::test {

// Every QR symbol a real reader finds in the card, laid on a panel-coloured background, as raw bytes.
inline std::vector<std::string> readQrCodes(const QImage& card, QColor background) {
    using namespace zbar; // its C interface, declared in a namespace under C++
    QImage source = card;
    source.setDevicePixelRatio(1);
    const int pad = 40;
    QImage flat(source.width() + 2 * pad, source.height() + 2 * pad, QImage::Format_RGB32);
    flat.fill(background);
    {
        QPainter p(&flat);
        p.drawImage(pad, pad, source);
    }
    const QImage grey = flat.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> bytes;
    for (int y = 0; y < grey.height(); ++y)
        bytes.insert(bytes.end(), grey.constScanLine(y), grey.constScanLine(y) + grey.width());

    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(image, bytes.data(), bytes.size(), nullptr);
    std::vector<std::string> codes;
    if (zbar_scan_image(scanner, image) > 0)
        for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s))
            codes.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return codes;
}

} // namespace velto::test
