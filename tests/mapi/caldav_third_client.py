# Another calendar client on the same account (python3-caldav), as a phone or desktop client
# would read and edit it. Run with /usr/bin/python3, which has the caldav module.
#   list URL USER PASSWORD            one line per event: UID|SUMMARY|COLOR|LOCATION
#   edit URL USER PASSWORD UID TEXT   sets the SUMMARY of the event with UID
import sys

import caldav


def events(url, user, password):
    client = caldav.DAVClient(url=url, username=user, password=password)
    for calendar in client.principal().calendars():
        for event in calendar.events():
            yield event


def main():
    command, url, user, password = sys.argv[1:5]
    for event in events(url, user, password):
        component = event.icalendar_instance.walk("VEVENT")[0]
        uid = str(component.get("UID"))
        if command == "list":
            print("|".join(str(component.get(name, "")) for name in
                           ("UID", "SUMMARY", "COLOR", "LOCATION")))
        elif command == "edit" and uid == sys.argv[5]:
            component["SUMMARY"] = sys.argv[6]
            event.save()
            return 0
    return 0 if command == "list" else 1


if __name__ == "__main__":
    sys.exit(main())
