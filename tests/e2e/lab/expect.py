"""What a run of the agent must print and upload, built from a lab case independently of the agent."""

BANNER = ("=====================================\n"
          "    网络环境连通性与 DNS 自检工具\n"
          "=====================================\n"
          "请输入您的学校名称 (按回车确认): "
          "正在收集网络信息，请稍候...\n")

NOTE = "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"


def console(school, outbound_if, public_ip, probe_domain, c4_result, entries, upload_lines):
    """entries: list of (name, [ips], [dns]). Returns the whole console text as bytes."""
    text = BANNER.encode() + b"\n"
    text += "学校名称:      ".encode() + school + b"\n"
    text += ("本地配置 IP:      %s\n" % outbound_if).encode()
    text += ("NAT出口 IP:       %s\n" % public_ip).encode()
    text += ("DNS拨测多线域名%s结果:  %s\n" % (probe_domain, c4_result)).encode()
    text += "DNS配置信息:\n".encode()
    for name, ips, dns in entries:
        text += ("  > %s\n    IP:  %s\n    DNS: %s\n" % (name, ", ".join(ips), ", ".join(dns))).encode()
    text += b"\n" + NOTE.encode()
    text += "正在上报至服务器...\n".encode() + upload_lines
    return text


def _utf8_at(data, i):
    """Length of the valid shortest-form UTF-8 sequence starting at data[i], or 0."""
    for n in (1, 2, 3, 4):
        chunk = data[i:i + n]
        if len(chunk) < n:
            return 0
        try:
            decoded = chunk.decode("utf-8")  # Python rejects overlongs, surrogates, > U+10FFFF
        except UnicodeDecodeError:
            continue
        if len(decoded) == 1:
            return n
    return 0


def json_string(data):
    out = bytearray(b'"')
    i = 0
    named = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f",
             0x0D: b"\\r", 0x3C: b"\\u003c", 0x3E: b"\\u003e", 0x26: b"\\u0026"}
    while i < len(data):
        n = _utf8_at(data, i)
        if n == 0:
            out += b"\\ufffd"
            i += 1
            continue
        seq = data[i:i + n]
        if n == 1 and seq[0] in named:
            out += named[seq[0]]
        elif n == 1 and seq[0] < 0x20:
            out += b"\\u%04x" % seq[0]
        elif seq == "\u2028".encode():
            out += b"\\u2028"
        elif seq == "\u2029".encode():
            out += b"\\u2029"
        else:
            out += seq
        i += n
    return bytes(out + b'"')


def body(fields):
    """fields: list of (key, bytes) in order. The compact JSON object the agent uploads."""
    return b"{" + b",".join(json_string(k.encode()) + b":" + json_string(v) for k, v in fields) + b"}"
