/*
 * Turns a file path into one still QImage for three kinds of media: the primary image of a HEIF
 * file, the first page of a PDF drawn on white, or the video frame on screen at 0.1 s, scaled down
 * and turned upright. Each decoder takes a path and a size limit, fills *out and returns true only
 * on success; on failure it returns false and leaves *out untouched. All three free every library
 * object they opened before returning. The exported function hands them out together in one static
 * table.
 */
#include "composer/MediaDecoders.h"

#include <QFile>
#include <QPainter>
#include <QPdfDocument>
#include <QTransform>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <libheif/heif.h>

namespace {

// Checks the pixel count against the byte limit before decoding, so an oversized picture is turned
// down without allocating it.
bool decodeHeif(const QString& path, qint64 maxDecodedBytes, QImage* out)
{
    // Nothing has been allocated yet, so a failed context can return at once.
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return false;
    bool ok = false;
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    // The library takes a byte path, so the QString is converted with the file system's encoding.
    if (heif_context_read_from_file(ctx, QFile::encodeName(path).constData(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        // The sizes are held as qint64 so that w * h * 4 cannot overflow int. For example, 4000 x
        // 3000 needs 48,000,000 bytes, and maxDecodedBytes must be at least that.
        const qint64 w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
        if (w > 0 && h > 0 && w * h * 4 <= maxDecodedBytes &&
            heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
                heif_error_Ok) {
            // The stride may be wider than width * 4, so it is passed to QImage rather than
            // computed.
            int stride = 0;
            const uint8_t* data = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
            const int iw = heif_image_get_width(img, heif_channel_interleaved);
            const int ih = heif_image_get_height(img, heif_channel_interleaved);
            // The width and height are read again from the decoded plane, and the image is built
            // only if that plane exists and has a positive size.
            if (data && iw > 0 && ih > 0)
            {
                *out = QImage(data, iw, ih, stride, QImage::Format_RGBA8888).copy();
                // copy() detaches from the library's buffer, which heif_image_release frees a few
                // lines below.
                ok = !out->isNull();
            }
        }
    }
    // Release runs in reverse order of acquisition and also covers the paths where decoding
    // stopped early.
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return ok;
}

// Scales the page so that its shorter side becomes shortSide pixels.
bool renderPdfFirstPage(const QString& path, int shortSide, QImage* out)
{
    QPdfDocument doc;
    // A document with no pages is rejected, as is one that fails to load.
    if (doc.load(path) != QPdfDocument::Error::None || doc.pageCount() < 1) return false;
    const QSizeF points = doc.pagePointSize(0);
    if (points.isEmpty()) return false;
    // Guarded by the empty-size check above, so the divisor is positive. For example, shortSide
    // 300 on a 595 x 842 pt page gives k of about 0.504.
    const qreal k = shortSide / std::min(points.width(), points.height());
    // Each side is rounded and kept at least 1. The 595 x 842 example gives 300 x 425.
    const QSize size(std::max(1, int(std::lround(points.width() * k))), std::max(1, int(std::lround(points.height() * k))));
    QImage page = doc.render(0, size);
    if (page.isNull()) return false;
    // Pages are transparent where nothing is printed; show them on paper.
    QImage paper(page.size(), QImage::Format_ARGB32_Premultiplied);
    // Filling with white before drawing is what makes the transparent areas show as paper.
    paper.fill(Qt::white);
    // The temporary painter ends at the end of the statement, so drawing is finished before the
    // copy below.
    QPainter(&paper).drawImage(0, 0, page);
    *out = paper;
    return true;
}

// Scales the frame to fit within maxSide x maxSide without enlarging it, then applies the stream's
// display rotation.
bool decodeVideoFrame(const QString& path, int maxSide, QImage* out)
{
    AVFormatContext* fmt = nullptr;
    // If opening fails nothing else has been allocated, so this is the only early return. Every
    // later failure breaks out of the do/while to the shared cleanup.
    if (avformat_open_input(&fmt, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return false;
    bool ok = false;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* chosen = av_frame_alloc();
    bool haveChosen = false;
    do {
        if (!pkt || !frame || !chosen) break;
        if (avformat_find_stream_info(fmt, nullptr) < 0) break;
        const AVCodec* codec = nullptr;
        // Picks the stream that the library ranks as the best video stream, and the decoder for
        // it.
        const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (si < 0 || !codec) break;
        AVStream* st = fmt->streams[si];
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0) break;
        dec->thread_count = 1;
        if (avcodec_open2(dec, codec, nullptr) < 0) break;

        // Target time in seconds. Stream timestamps are converted to seconds by multiplying by the
        // time base.
        constexpr double target = 0.1;
        const double tb = av_q2d(st->time_base);
        // Converts 0.1 s into stream ticks. For example, a 1/90000 time base gives 9000.
        const int64_t seekTs = int64_t(target / tb);
        // The backward flag lands on a keyframe at or before the target. The decoder is flushed
        // only after a seek that succeeded; otherwise decoding simply runs from the start of the
        // file.
        if (av_seek_frame(fmt, si, seekTs, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(dec);

        // The frame on screen at 0.1 s: the last one that starts no later.
        bool done = false;
        // Drains all decoded frames. The latest frame at or before the target replaces chosen. The
        // first frame is always kept so that something exists, and the first frame past the target
        // ends the search. For example, frames at 0.00, 0.04, 0.08 and 0.12 s give the 0.08 s
        // frame.
        const auto take = [&]() {
            while (!done && avcodec_receive_frame(dec, frame) == 0) {
                const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
                const double t = ts == AV_NOPTS_VALUE ? 0.0 : ts * tb;
                // The 1e-6 tolerance keeps a frame stamped at exactly 0.1 s from being lost to
                // rounding. A frame with no timestamp counts as time 0.
                if (t <= target + 1e-6 || !haveChosen) {
                    av_frame_unref(chosen);
                    av_frame_move_ref(chosen, frame);
                    haveChosen = true;
                }
                // The frame past the target is kept only when nothing earlier was chosen, for
                // example when the stream starts after 0.1 s.
                if (t > target + 1e-6) done = true;
                av_frame_unref(frame);
            }
        };
        int packets = 0;
        // Packets from other streams are read and dropped without being decoded.
        while (!done && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == si) {
                // The return value is ignored; take() simply finds no frame when sending failed.
                avcodec_send_packet(dec, pkt);
                take();
            }
            av_packet_unref(pkt);
            // Stops after 5000 packets even if no frame reached the target.
            if (++packets > 5000) break;  // a damaged file never ends the search
        }
        // The file ended before the target was passed. A null packet flushes the decoder so that
        // frames it still holds are also considered.
        if (!done) {
            avcodec_send_packet(dec, nullptr);
            take();
        }
        // Breaking here still goes through cleanup; ok stays false.
        if (!haveChosen || chosen->width <= 0 || chosen->height <= 0) break;

        const QSize src(chosen->width, chosen->height);
        // For example, 1920 x 1080 with maxSide 480 becomes 480 x 270.
        QSize dst = src.scaled(QSize(maxSide, maxSide), Qt::KeepAspectRatio);
        // A frame that already fits keeps its size, so small frames are never enlarged.
        if (src.width() <= maxSide && src.height() <= maxSide) dst = src;
        // Guards against a zero side, for example when maxSide is 0.
        dst = dst.expandedTo(QSize(1, 1));
        // Converts from the frame's own pixel format to RGBA at the target size in one pass.
        SwsContext* sws = sws_getContext(src.width(), src.height(), AVPixelFormat(chosen->format), dst.width(),
                                         dst.height(), AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) break;
        QImage image(dst, QImage::Format_RGBA8888);
        // RGBA is packed into a single plane, so only the first pointer and stride are used and
        // the output is written straight into the QImage.
        uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
        int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
        // The whole source height is converted, starting at row 0.
        sws_scale(sws, chosen->data, chosen->linesize, 0, src.height(), planes, strides);
        sws_freeContext(sws);

        // The display matrix gives a counter-clockwise angle, which is negated for QTransform.
        if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
            if (!std::isnan(ccw)) {
                // For example, ccw -90 gives 90, and ccw 360 gives 0, so no transform is done.
                const int clockwise = int(std::lround(-ccw)) % 360;
                // transformed() returns a new image whose size fits the rotated content, so 90
                // degrees swaps width and height.
                if (clockwise != 0) image = image.transformed(QTransform().rotate(clockwise));
            }
        }
        *out = image;
        ok = true;
    } while (false);
    // These frees run on every path. They are written to accept the null pointers left by an early
    // break.
    av_frame_free(&chosen);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return ok;
}

} // namespace

// Exported with C linkage so that the table can be looked up by name from outside this module.
extern "C" Q_DECL_EXPORT const MediaDecoders* corvantaMediaDecoders()
{
    // The table is built once, on first call, by a function-local static. Its field order must
    // match the member order of MediaDecoders.
    static const MediaDecoders decoders{decodeHeif, renderPdfFirstPage, decodeVideoFrame};
    return &decoders;
}
