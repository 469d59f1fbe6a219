"""A real SMTP client session through the proxy with Python's smtplib: EHLO, the login the test
asks for, MAIL, RCPT, DATA, QUIT. Prints what it saw as JSON; stops at the first refusal.

    smtp_send.py PORT AUTH USER MAIL_FROM RCPT[,RCPT...] MESSAGE_FILE

AUTH is "plain" (initial response), "plain-no-ir", "login" or "none" (MAIL first). The message
file holds the exact bytes to send, CRLF line ends.
"""
import json
import smtplib
import sys

port, auth, user, mail_from, rcpts, message_file = sys.argv[1:7]
with open(message_file, "rb") as f:
    message = f.read()

seen = {"replies": [], "challenges": []}


def note(step, reply):
    seen["replies"].append([step, reply[0], reply[1].decode("utf-8", "replace")])
    return reply[0]


try:
    smtp = smtplib.SMTP(timeout=60)
    note("connect", smtp.connect("127.0.0.1", int(port)))
    note("ehlo", smtp.ehlo())
    if auth != "none":
        # The login goes by the mechanism asked for, whatever the server advertises.
        smtp.user, smtp.password = user, "client-password-not-used"
        answer = smtp.auth_login if auth == "login" else smtp.auth_plain

        def recorded(challenge=None):
            if challenge is not None:
                seen["challenges"].append(challenge.decode())
            return answer(challenge)

        note("auth", smtp.auth("LOGIN" if auth == "login" else "PLAIN", recorded,
                               initial_response_ok=auth == "plain"))
    if note("mail", smtp.mail(mail_from)) == 250 and all(
            note("rcpt", smtp.rcpt(rcpt)) == 250 for rcpt in rcpts.split(",")):
        note("data", smtp.data(message))
        note("quit", smtp.quit())
except (smtplib.SMTPException, OSError) as e:
    seen["error"] = f"{type(e).__name__}: {e}"
print(json.dumps(seen))
