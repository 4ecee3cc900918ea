/*
 * Turns USB/IP commands and answers into bytes and back. Both decoders look at the front of a
 * buffer the caller keeps, and report a length to drop only once a whole message is there, so a
 * partial one is simply decoded again when more bytes have come. The append functions write fields
 * strictly in wire order, and each header they build must come to 48 bytes or the reader loses its
 * place in the stream.
 */
#include "UsbipProtocol.h"

#include <endian.h>

#include <cstring>

namespace usbip {

namespace {

// Appends the most significant byte first whatever the machine's order: 1 becomes 00 00 00 01.
void put32(std::vector<uint8>* out, uint32 value)
{
	uint32 wire = htobe32(value);
	const uint8* bytes = reinterpret_cast<const uint8*>(&wire);
	out->insert(out->end(), bytes, bytes + 4);
}

// The caller must have checked that 48 bytes are there. They are copied because a stream position
// need not be aligned for uint32. The setup bytes stay as they came, being in USB's own order.
UsbipWireHeader read_header(const uint8* bytes)
{
	UsbipWireHeader header;
	std::memcpy(&header, bytes, sizeof(header));
	header.command = be32toh(header.command);
	header.seqnum = be32toh(header.seqnum);
	header.devid = be32toh(header.devid);
	header.direction = be32toh(header.direction);
	header.ep = be32toh(header.ep);
	for (size_t i = 0; i < 5; i++)
		header.field[i] = be32toh(header.field[i]);
	return header;
}

void put_basic(std::vector<uint8>* out, uint32 command, uint32 seqnum, uint32 devid, uint32 direction,
               uint32 ep)
{
	put32(out, command);
	put32(out, seqnum);
	put32(out, devid);
	put32(out, direction);
	put32(out, ep);
}

} // namespace

// *command is reset and partly filled before the length of the whole is known, so its contents
// count only when kCommand is returned; *taken is set only then, too.
DecodeResult decode_command(const uint8* bytes, size_t length, UsbipCommand* command, size_t* taken,
                            std::string* error)
{
	if (length < sizeof(UsbipWireHeader))
		return DecodeResult::kIncomplete;
	UsbipWireHeader header = read_header(bytes);
	*command = UsbipCommand();
	command->command = header.command;
	command->seqnum = header.seqnum;
	command->devid = header.devid;
	command->direction = header.direction;
	command->ep = header.ep;
	// Handled before the checks below: an unlink has no buffer, and its direction and ep are not
	// tested.
	if (header.command == kCmdUnlink) {
		command->unlinkSeqnum = header.field[0];
		*taken = sizeof(UsbipWireHeader);
		return DecodeResult::kCommand;
	}
	if (header.command != kCmdSubmit) {
		*error = "unknown command " + std::to_string(header.command);
		return DecodeResult::kMalformed;
	}
	if (header.direction != kDirOut && header.direction != kDirIn) {
		*error = "direction " + std::to_string(header.direction);
		return DecodeResult::kMalformed;
	}
	if (header.ep > 15) {
		*error = "endpoint " + std::to_string(header.ep);
		return DecodeResult::kMalformed;
	}
	command->transferFlags = header.field[0];
	command->transferLength = header.field[1];
	command->startFrame = int32(header.field[2]);
	command->packets = int32(header.field[3]);
	command->interval = int32(header.field[4]);
	std::memcpy(command->setup, header.setup, sizeof(command->setup));
	// Refused from the header alone. Otherwise a length near 4 GiB would be answered kIncomplete
	// and the caller would go on collecting bytes for it.
	if (command->transferLength > kMaxTransferLength) {
		*error = "transfer_buffer_length " + std::to_string(command->transferLength);
		return DecodeResult::kMalformed;
	}
	// Both 0 and -1 mean no packet descriptors; converting -1 straight to size_t would give a huge
	// count.
	size_t isoPackets = command->packets > 0 ? size_t(command->packets) : 0;
	// At most 1048576 / 16 = 65536 descriptors, which also keeps the product below from
	// overflowing.
	if (isoPackets > kMaxTransferLength / kIsoPacketDescriptorSize) {
		*error = "number_of_packets " + std::to_string(command->packets);
		return DecodeResult::kMalformed;
	}
	size_t dataLength = command->direction == kDirOut ? command->transferLength : 0;
	// An OUT transfer of 10 bytes with 2 packets takes 48 + 10 + 2 * 16 = 90 bytes; an IN one
	// sends no buffer, whatever its transferLength.
	size_t whole = sizeof(UsbipWireHeader) + dataLength + isoPackets * kIsoPacketDescriptorSize;
	if (length < whole)
		return DecodeResult::kIncomplete;
	const uint8* data = bytes + sizeof(UsbipWireHeader);
	// The packet descriptors are not kept, but *taken covers them so that the next command starts
	// at the right byte.
	command->data.assign(data, data + dataLength);
	*taken = whole;
	return DecodeResult::kCommand;
}

// actualLength and dataLength are separate because an OUT answer reports the bytes taken yet
// carries none. A negative status travels as two's complement: -32 as ff ff ff e0.
void append_ret_submit(std::vector<uint8>* out, uint32 seqnum, int32 status, uint32 actualLength,
                       int32 packets, const uint8* data, size_t dataLength)
{
	put_basic(out, kRetSubmit, seqnum, 0, 0, 0);
	put32(out, uint32(status));
	put32(out, actualLength);
	put32(out, 0); // start_frame
	put32(out, uint32(packets));
	put32(out, 0); // error_count
	// Fills the place of the setup packet: 20 bytes of basic fields, 20 of status fields and these
	// 8 make 48.
	out->insert(out->end(), 8, 0);
	if (dataLength > 0)
		out->insert(out->end(), data, data + dataLength);
}

void append_ret_unlink(std::vector<uint8>* out, uint32 seqnum, int32 status)
{
	put_basic(out, kRetUnlink, seqnum, 0, 0, 0);
	put32(out, uint32(status));
	// 20 + 4 + 24 = 48 bytes, as for every header.
	out->insert(out->end(), 24, 0);
}

// For an OUT transfer command.data must hold exactly transferLength bytes: decode_command finds
// the next command by that field, not by what was appended.
void append_cmd_submit(std::vector<uint8>* out, const UsbipCommand& command)
{
	put_basic(out, kCmdSubmit, command.seqnum, command.devid, command.direction, command.ep);
	put32(out, command.transferFlags);
	put32(out, command.transferLength);
	put32(out, uint32(command.startFrame));
	put32(out, uint32(command.packets));
	put32(out, uint32(command.interval));
	out->insert(out->end(), command.setup, command.setup + sizeof(command.setup));
	if (command.direction == kDirOut)
		out->insert(out->end(), command.data.begin(), command.data.end());
}

// seqnum is the unlink's own number, which its answer repeats; unlinkSeqnum names the earlier
// submit to be dropped.
void append_cmd_unlink(std::vector<uint8>* out, uint32 seqnum, uint32 unlinkSeqnum)
{
	put_basic(out, kCmdUnlink, seqnum, 0, 0, 0);
	put32(out, unlinkSeqnum);
	out->insert(out->end(), 24, 0);
}

// The direction must come from the caller, who remembers the submit: the answers written above
// carry 0 in that field for IN and OUT alike.
DecodeResult decode_return(const uint8* bytes, size_t length, bool inDirection, UsbipReturn* answer,
                           size_t* taken, std::string* error)
{
	if (length < sizeof(UsbipWireHeader))
		return DecodeResult::kIncomplete;
	UsbipWireHeader header = read_header(bytes);
	*answer = UsbipReturn();
	answer->command = header.command;
	answer->seqnum = header.seqnum;
	answer->devid = header.devid;
	answer->direction = header.direction;
	answer->ep = header.ep;
	answer->status = int32(header.field[0]);
	if (header.command == kRetUnlink) {
		*taken = sizeof(UsbipWireHeader);
		return DecodeResult::kCommand;
	}
	if (header.command != kRetSubmit) {
		*error = "unknown answer " + std::to_string(header.command);
		return DecodeResult::kMalformed;
	}
	answer->actualLength = header.field[1];
	answer->startFrame = int32(header.field[2]);
	answer->packets = int32(header.field[3]);
	answer->errorCount = int32(header.field[4]);
	// An OUT answer may say 64 with nothing behind it; counting those bytes would swallow the
	// header of the next answer.
	size_t dataLength = inDirection ? answer->actualLength : 0;
	if (dataLength > kMaxTransferLength) {
		*error = "actual_length " + std::to_string(answer->actualLength);
		return DecodeResult::kMalformed;
	}
	if (length < sizeof(UsbipWireHeader) + dataLength)
		return DecodeResult::kIncomplete;
	answer->data.assign(bytes + sizeof(UsbipWireHeader), bytes + sizeof(UsbipWireHeader) + dataLength);
	*taken = sizeof(UsbipWireHeader) + dataLength;
	return DecodeResult::kCommand;
}

} // namespace usbip
