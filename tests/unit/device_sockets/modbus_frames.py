# Prints, one hex line each, Modbus TCP requests as pymodbus builds them: the four reads,
# then four writes.
from pymodbus.bit_read_message import ReadCoilsRequest, ReadDiscreteInputsRequest
from pymodbus.bit_write_message import WriteMultipleCoilsRequest, WriteSingleCoilRequest
from pymodbus.factory import ClientDecoder
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.register_read_message import ReadHoldingRegistersRequest, ReadInputRegistersRequest
from pymodbus.register_write_message import WriteMultipleRegistersRequest, WriteSingleRegisterRequest

framer = ModbusSocketFramer(ClientDecoder())
requests = [
    ReadCoilsRequest(0, 8, unit=1),
    ReadDiscreteInputsRequest(0, 8, unit=1),
    ReadHoldingRegistersRequest(0, 2, unit=1),
    ReadInputRegistersRequest(4, 3, unit=1),
    WriteSingleCoilRequest(1, True, unit=1),
    WriteSingleRegisterRequest(1, 7, unit=1),
    WriteMultipleCoilsRequest(0, [True, False, True], unit=1),
    WriteMultipleRegistersRequest(0, [1, 2], unit=1),
]
for number, request in enumerate(requests, 1):
    request.transaction_id = number
    print(framer.buildPacket(request).hex())
