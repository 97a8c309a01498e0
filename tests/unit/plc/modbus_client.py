# A pymodbus synchronous client: reads `count` holding registers from 0 through the given
# port `times` times and prints the registers of the last answer (or the error).
import sys

from pymodbus.client import ModbusTcpClient

port, times, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
client = ModbusTcpClient("127.0.0.1", port=port, timeout=30, retries=0)
if not client.connect():
    print("cannot connect")
    sys.exit(1)
answer = None
for _ in range(times):
    answer = client.read_holding_registers(0, count, slave=1)
    if answer.isError():
        print("error", answer)
        sys.exit(1)
print(" ".join(str(r) for r in answer.registers))
client.close()
