# Answers every datagram on 127.0.0.1:<port> first from 127.0.0.2 ("wrong"), then, unless
# told to answer only wrongly, from the address it was sent to ("right").
import socket
import sys

port, only_wrong = int(sys.argv[1]), sys.argv[2] == "only-wrong"
main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
main.bind(("127.0.0.1", port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.2", 0))
print("ready", flush=True)
while True:
    data, sender = main.recvfrom(1500)
    other.sendto(b"wrong", sender)
    if not only_wrong:
        main.sendto(b"right", sender)
