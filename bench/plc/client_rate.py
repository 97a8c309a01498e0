# One pymodbus synchronous client: function-3 reads of two registers for the given number
# of seconds; prints the requests per second.
import sys
import time

from pymodbus.client import ModbusTcpClient

port, seconds = int(sys.argv[1]), float(sys.argv[2])
client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, retries=0)
if not client.connect():
    print("cannot connect", file=sys.stderr)
    sys.exit(1)
client.read_holding_registers(0, 2, slave=1)  # the connection and first call warmed up
count, start = 0, time.monotonic()
while time.monotonic() - start < seconds:
    answer = client.read_holding_registers(0, 2, slave=1)
    if answer.isError():
        print("error", answer, file=sys.stderr)
        sys.exit(1)
    count += 1
print("%.1f" % (count / (time.monotonic() - start)))
client.close()
