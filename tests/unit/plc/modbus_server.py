# A Modbus TCP server from pymodbus on 127.0.0.1 and the port given: holding registers
# 0 to 9 hold 10, 11, ... 19; reads past them answer the illegal-address exception.
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

port = int(sys.argv[1])
block = ModbusSequentialDataBlock(0, [10 + i for i in range(10)])
store = ModbusSlaveContext(hr=block, ir=block, zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
StartTcpServer(context=context, address=("127.0.0.1", port))
