// The USB/IP wire protocol between a virtual host controller (Linux's vhci-hcd) and a
// device (Linux's Documentation/usb/usbip_protocol.rst): 48-byte headers in network byte
// order, the 8-byte setup packet inside them in USB's little-endian order.
//
// The device side reads CMD_SUBMIT (followed by the transfer buffer for an OUT transfer, and
// by the isochronous packet descriptors for an isochronous one) and CMD_UNLINK, and writes
// RET_SUBMIT (followed by actual_length bytes for an IN transfer, nothing for an OUT one) and
// RET_UNLINK. In the answers devid, direction and ep are 0.
//
// Pure: encoding and decoding of bytes; no threads, nothing blocks.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <vector>

namespace usbip {

enum : uint32 {
	kCmdSubmit = 1,
	kCmdUnlink = 2,
	kRetSubmit = 3,
	kRetUnlink = 4,
};

enum : uint32 {
	kDirOut = 0,
	kDirIn = 1,
};

// The header as it travels (every 32-bit field big-endian).
struct __attribute__((packed)) UsbipWireHeader {
	uint32 command;
	uint32 seqnum;
	uint32 devid;
	uint32 direction;
	uint32 ep;
	// CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame, number_of_packets,
	// interval; RET_SUBMIT: status, actual_length, start_frame, number_of_packets,
	// error_count; CMD_UNLINK: unlink_seqnum; RET_UNLINK: status. The rest is padding.
	uint32 field[5];
	uint8 setup[8]; // CMD_SUBMIT only
};
static_assert(sizeof(UsbipWireHeader) == 48);

constexpr size_t kIsoPacketDescriptorSize = 16;
// The largest transfer buffer a command may carry (far above what a full-speed device moves).
constexpr uint32 kMaxTransferLength = 1 << 20;

// A command from the host controller.
struct UsbipCommand {
	uint32 command = 0;
	uint32 seqnum = 0;
	uint32 devid = 0;
	uint32 direction = 0;
	uint32 ep = 0;
	// CMD_SUBMIT
	uint32 transferFlags = 0;
	uint32 transferLength = 0;
	int32 startFrame = 0;
	int32 packets = 0; // number_of_packets: 0 (or -1) unless isochronous
	int32 interval = 0;
	uint8 setup[8] = {};
	std::vector<uint8> data; // an OUT transfer's buffer
	// CMD_UNLINK
	uint32 unlinkSeqnum = 0;
};

// Takes whole commands from the front of a byte stream. kIncomplete: more bytes are needed
// (nothing is taken); kCommand: *command is the first one and *taken its length in bytes;
// kMalformed: the stream cannot be read on (*error says why): the link must end.
enum class DecodeResult { kIncomplete, kCommand, kMalformed };
DecodeResult decode_command(const uint8* bytes, size_t length, UsbipCommand* command, size_t* taken,
                            std::string* error);

// Appends an answer to *out.
void append_ret_submit(std::vector<uint8>* out, uint32 seqnum, int32 status, uint32 actualLength,
                       int32 packets, const uint8* data, size_t dataLength);
void append_ret_unlink(std::vector<uint8>* out, uint32 seqnum, int32 status);
// Appends a command (the host controller's side: tests, and tools that drive a device).
void append_cmd_submit(std::vector<uint8>* out, const UsbipCommand& command);
void append_cmd_unlink(std::vector<uint8>* out, uint32 seqnum, uint32 unlinkSeqnum);

// An answer read back (tests).
struct UsbipReturn {
	uint32 command = 0;
	uint32 seqnum = 0;
	uint32 devid = 0;
	uint32 direction = 0;
	uint32 ep = 0;
	int32 status = 0;
	uint32 actualLength = 0;
	int32 startFrame = 0;
	int32 packets = 0;
	int32 errorCount = 0;
	std::vector<uint8> data; // what followed the header (RET_SUBMIT of an IN transfer)
};
// Takes one answer from the front of a byte stream; inDirection tells whether a RET_SUBMIT
// answers an IN transfer (its data follows). The same results as decode_command.
DecodeResult decode_return(const uint8* bytes, size_t length, bool inDirection, UsbipReturn* answer,
                           size_t* taken, std::string* error);

} // namespace usbip
