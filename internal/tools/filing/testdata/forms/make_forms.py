#!/usr/bin/env python3
"""Writes the small fillable PDFs the form tests use (run from this folder; needs only Python).

application.pdf: one page with a text field per label rule worth testing, a date field, a check
box, a list box, a combo box and a radio group. empty-acroform.pdf: an AcroForm without fields.
buttons.pdf: the button fields that setting a value alone does not fill: a radio field that is its
own single widget (no /Kids), a radio group below a parent that only names a section, a check-box
group whose boxes have different on-states, a check box shown twice (same on-state), and a check
box whose on-state is not /Yes. flags.pdf: text fields whose flags and values a listing must tell
apart: a default (/DV) without a value, a read-only field (flag bit 1) that holds a value, a
required one (bit 2) and a plain one. lookalikes.pdf: text fields whose labels hold a label rule's
word inside another word or beside words that rule it out, and the plain labels of those rules.
w2-lookalikes.pdf: the labels of a wage statement and a tax return that look like a profile's
own values but ask for a sum, another person's value, an extension or a place of birth, beside
the plain labels of those rules. limits.pdf: a text field with a /MaxLen, a comb of nine cells,
and a radio group whose /Opt names its buttons (states "0" and "1"). options.pdf: such a radio group
whose widgets only the page's /Annots reach, and a combo box and a list box whose options are
[value name] pairs. rental-application.pdf, medical-intake.pdf, w4-shape.pdf and w2-shape.pdf: the
labels of such forms, among them many that look like the user's own values but ask for another's.
joint-application.pdf: fields under the parents Applicant, CoApplicant and Emergency whose
widgets carry only short tooltips ("Name", "SSN", "Phone"), and totals that name a currency.
"""


def pdf(objects):
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body.encode("latin-1") + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 2 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(text):
    return "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text)


def xobject(text):
    return "<< /Type /XObject /Subtype /Form /BBox [0 0 18 18] /Length %d >>\nstream\n%s\nendstream" % (len(text), text)


def application():
    # Objects 1-5 are fixed (catalog, info, pages, page, font); fields follow from 6.
    text_fields = [
        ("full_name", "Full name"),
        ("email", "Email"),
        ("phone", None),  # known by its name alone
        ("employer", "Employer"),
        ("invoice_no", "Invoice number"),
        ("ssn", "SSN"),
        ("bank", "Bank account"),
        ("PIN", None),
        ("notes", "Notes"),
    ]
    objs = {}
    field_ids = []
    annots = []
    n = 6
    y = 760
    da = "/DA (/Helv 10 Tf 0 g)"
    for name, tu in text_fields:
        tu_part = " /TU (%s)" % tu if tu else ""
        objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s)%s /Rect [100 %d 400 %d] /P 4 0 R /F 4 %s >>"
                   % (name, tu_part, y, y + 18, da))
        field_ids.append(n)
        annots.append(n)
        n += 1
        y -= 30
    # Date field: a text field with a date format action.
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (dob) /TU (Date of birth) /Rect [100 %d 400 %d] /P 4 0 R "
               "/F 4 %s /AA << /F << /S /JavaScript /JS (AFDate_FormatEx\\(\"yyyy-mm-dd\"\\);) >> >> >>" % (y, y + 18, da))
    field_ids.append(n)
    annots.append(n)
    n += 1
    y -= 30
    # Check box with its two appearance states.
    on, off = n + 1, n + 2
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /TU (Agree) /Rect [100 %d 118 %d] /P 4 0 R /F 4 "
               "/V /Off /AS /Off /AP << /N << /Yes %d 0 R /Off %d 0 R >> >> >>" % (y, y + 18, on, off))
    objs[on] = xobject("0 g 2 2 14 14 re f")
    objs[off] = xobject("")
    field_ids.append(n)
    annots.append(n)
    n += 3
    y -= 30
    # List box and combo box.
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Ch /T (color) /TU (Favourite colour) /Rect [100 %d 400 %d] "
               "/P 4 0 R /F 4 %s /Opt [(Red) (Green) (Blue)] >>" % (y - 30, y + 18, da))
    field_ids.append(n)
    annots.append(n)
    n += 1
    y -= 80
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (size) /TU (Size) /Rect [100 %d 400 %d] "
               "/P 4 0 R /F 4 %s /Opt [(Small) (Large)] /V (Small) >>" % (y, y + 18, da))
    field_ids.append(n)
    annots.append(n)
    n += 1
    y -= 30
    # Radio group: a parent field and two unnamed buttons.
    parent = n
    kids = []
    n += 1
    for i, state in enumerate(["Card", "Cash"]):
        k, kon, koff = n, n + 1, n + 2
        objs[k] = ("<< /Type /Annot /Subtype /Widget /Parent %d 0 R /Rect [%d %d %d %d] /P 4 0 R /F 4 /AS /Off "
                   "/AP << /N << /%s %d 0 R /Off %d 0 R >> >> >>" % (parent, 100 + 40 * i, y, 118 + 40 * i, y + 18,
                                                                    state, kon, koff))
        objs[kon] = xobject("0 g 4 4 10 10 re f")
        objs[koff] = xobject("")
        kids.append(k)
        annots.append(k)
        n += 3
    objs[parent] = ("<< /FT /Btn /Ff 49152 /T (pay) /TU (Payment method) /V /Off /Kids [%s] >>"
                    % " ".join("%d 0 R" % k for k in kids))
    field_ids.append(parent)
    content = "BT /Helv 12 Tf 20 800 Td (Application form) Tj ET"
    cid = n
    objs[cid] = stream(content)
    fixed = {
        1: "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>"
           % " ".join("%d 0 R" % f for f in field_ids),
        2: "<< /Title (Test application) /Producer (make_forms.py) >>",
        3: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        4: "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 842] /Contents %d 0 R /Resources << /Font << /Helv 5 0 R >> >> "
           "/Annots [%s] >>" % (cid, " ".join("%d 0 R" % a for a in annots)),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    }
    objs.update(fixed)
    return pdf([objs[i] for i in range(1, max(objs) + 1)])


def buttons():
    # Objects 1-5 are fixed (catalog, info, pages, page, font); 6 and 7 are the on and off
    # appearances every button shares; fields follow from 8.
    objs = {6: xobject("0 g 4 4 10 10 re f"), 7: xobject("")}
    fields, annots = [], []
    n = 8
    y = 760

    def widget(extra, state, x):
        return ("<< /Type /Annot /Subtype /Widget %s /Rect [%d %d %d %d] /P 4 0 R /F 4 /AS /Off "
                "/AP << /N << /%s 6 0 R /Off 7 0 R >> >> >>" % (extra, x, y, x + 18, y + 18, state))

    # A radio field that is its own only widget.
    objs[n] = widget("/FT /Btn /Ff 49152 /T (solo) /TU (Only option) /V /Off", "Only", 100)
    fields.append(n)
    annots.append(n)
    n += 1
    y -= 40
    # section.shipping: a radio group whose parent only names a section.
    section, shipping = n, n + 1
    n += 2
    kids = []
    for i, state in enumerate(["Road", "Air"]):
        objs[n] = widget("/Parent %d 0 R" % shipping, state, 100 + 40 * i)
        kids.append(n)
        annots.append(n)
        n += 1
    objs[shipping] = ("<< /FT /Btn /Ff 49152 /T (shipping) /TU (Shipping) /Parent %d 0 R /V /Off /Kids [%s] >>"
                      % (section, " ".join("%d 0 R" % k for k in kids)))
    objs[section] = "<< /T (section) /Kids [%d 0 R] >>" % shipping
    fields.append(section)
    y -= 40
    # A check-box group: one field, boxes with their own on-states.
    group = n
    n += 1
    kids = []
    for i, state in enumerate(["Wifi", "Parking", "Breakfast"]):
        objs[n] = widget("/Parent %d 0 R" % group, state, 100 + 40 * i)
        kids.append(n)
        annots.append(n)
        n += 1
    objs[group] = ("<< /FT /Btn /T (extras) /TU (Extras) /V /Off /Kids [%s] >>" % " ".join("%d 0 R" % k for k in kids))
    fields.append(group)
    y -= 40
    # One check box shown twice, both widgets with the on-state /Yes.
    twice = n
    n += 1
    kids = []
    for i in range(2):
        objs[n] = widget("/Parent %d 0 R" % twice, "Yes", 100 + 40 * i)
        kids.append(n)
        annots.append(n)
        n += 1
    objs[twice] = ("<< /FT /Btn /T (newsletter) /TU (Newsletter) /V /Off /Kids [%s] >>"
                   % " ".join("%d 0 R" % k for k in kids))
    fields.append(twice)
    y -= 40
    # A check box whose on-state is /On.
    objs[n] = widget("/FT /Btn /T (terms) /TU (Terms accepted) /V /Off", "On", 100)
    fields.append(n)
    annots.append(n)
    n += 1
    cid = n
    objs[cid] = stream("BT /Helv 12 Tf 20 800 Td (Buttons) Tj ET")
    objs.update({
        1: "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>"
           % " ".join("%d 0 R" % f for f in fields),
        2: "<< /Title (Buttons) /Producer (make_forms.py) >>",
        3: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        4: "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 842] /Contents %d 0 R /Resources << /Font << /Helv 5 0 R >> >> "
           "/Annots [%s] >>" % (cid, " ".join("%d 0 R" % a for a in annots)),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    })
    return pdf([objs[i] for i in range(1, max(objs) + 1)])


def flags():
    fields = [
        ("quantity", "Quantity", "/DV (150)"),
        ("ref", "Email", "/Ff 1 /V (office@example.org)"),
        ("phone", "Phone", "/Ff 2"),
        ("full_name", "Full name", ""),
    ]
    objs = {}
    ids = []
    y = 760
    for i, (name, tu, extra) in enumerate(fields):
        n = 6 + i
        objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /TU (%s) %s /Rect [100 %d 400 %d] /P 4 0 R /F 4 "
                   "/DA (/Helv 10 Tf 0 g) >>" % (name, tu, extra, y, y + 18))
        ids.append(n)
        y -= 30
    cid = 6 + len(fields)
    objs[cid] = stream("BT /Helv 12 Tf 20 800 Td (Flags form) Tj ET")
    objs.update({
        1: "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>"
           % " ".join("%d 0 R" % f for f in ids),
        2: "<< /Title (Flags form) /Producer (make_forms.py) >>",
        3: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        4: "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 842] /Contents %d 0 R /Resources << /Font << /Helv 5 0 R >> >> "
           "/Annots [%s] >>" % (cid, " ".join("%d 0 R" % a for a in ids)),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    })
    return pdf([objs[i] for i in range(1, max(objs) + 1)])


def lookalikes():
    # Labels that hold a rule's word inside another word, or beside words that rule it out,
    # and the plain labels those rules are for.
    fields = [
        ("stmt_date", "Statement date"),
        ("stateroom", "Stateroom number"),
        ("ein", "Employer identification number (EIN)"),
        ("auto", "Automobile make and model"),
        ("sent_on", "E-mail sent on (date)"),
        ("state", "State"),
        ("employer", "Employer"),
        ("phone", "Phone"),
        ("email", "E-mail"),
    ]
    objs = {}
    ids = []
    y = 760
    for i, (name, tu) in enumerate(fields):
        n = 6 + i
        objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /TU (%s) /Rect [100 %d 400 %d] /P 4 0 R /F 4 "
                   "/DA (/Helv 10 Tf 0 g) >>" % (name, tu, y, y + 18))
        ids.append(n)
        y -= 30
    cid = 6 + len(fields)
    objs[cid] = stream("BT /Helv 12 Tf 20 800 Td (Look-alike labels) Tj ET")
    objs.update({
        1: "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>"
           % " ".join("%d 0 R" % f for f in ids),
        2: "<< /Title (Look-alike labels) /Producer (make_forms.py) >>",
        3: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        4: "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 842] /Contents %d 0 R /Resources << /Font << /Helv 5 0 R >> >> "
           "/Annots [%s] >>" % (cid, " ".join("%d 0 R" % a for a in ids)),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    })
    return pdf([objs[i] for i in range(1, max(objs) + 1)])


def text_form(title, fields):
    # One page of text fields (name, label, extra keys), objects 1-5 fixed, fields from 6.
    objs = {}
    ids = []
    y = 800
    for i, (name, tu, extra) in enumerate(fields):
        n = 6 + i
        objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /TU (%s) %s /Rect [100 %d 400 %d] /P 4 0 R /F 4 "
                   "/DA (/Helv 10 Tf 0 g) >>" % (name, tu, extra, y, y + 16))
        ids.append(n)
        y -= 24
    return objs, ids


def finish_form(title, objs, fields, annots):
    cid = max(objs) + 1
    objs[cid] = stream("BT /Helv 12 Tf 20 820 Td (%s) Tj ET" % title)
    objs.update({
        1: "<< /Type /Catalog /Pages 3 0 R /AcroForm << /Fields [%s] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>"
           % " ".join("%d 0 R" % f for f in fields),
        2: "<< /Title (%s) /Producer (make_forms.py) >>" % title,
        3: "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        4: "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 842] /Contents %d 0 R /Resources << /Font << /Helv 5 0 R >> >> "
           "/Annots [%s] >>" % (cid, " ".join("%d 0 R" % a for a in annots)),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    })
    return pdf([objs[i] for i in range(1, max(objs) + 1)])


def w2_lookalikes():
    fields = [
        ("ss_wages", "Social security wages", ""),
        ("ss_tax", "Social security tax withheld", ""),
        ("spouse_ssn", "Spouse social security number", ""),
        ("dependent_ssn", "Social security number of dependent", ""),
        ("state_wages", "State wages, tips, etc.", ""),
        ("state_tax", "State income tax", ""),
        ("phone_ext", "Phone extension", ""),
        ("spouse_dob", "Date of birth of spouse", ""),
        ("birth_city", "City of birth", ""),
        ("employer_phone", "Telephone of employer", ""),
        ("emergency_phone", "Emergency contact telephone", ""),
        ("spouse_mobile", "Mobile phone of spouse", ""),
        ("employer_street", "Street address of employer", ""),
        ("employer_zip", "ZIP code of employer", ""),
        ("pages", "Total pages attached", ""),
        ("ssn", "Employee's social security number", ""),
        ("state", "State", ""),
        ("phone", "Phone", ""),
        ("dob", "Date of birth", ""),
        ("city", "City", ""),
        ("total", "Total", ""),
    ]
    objs, ids = text_form("Wage statement look-alikes", fields)
    return finish_form("Wage statement look-alikes", objs, ids, ids)


def numbered_radio(objs, annots):
    # Two radio widgets keyed "0" and "1" below a parent numbered after the objects so far; the
    # widgets join the page's annotations. The parent's own object is left to the caller.
    n = max(objs) + 1
    parent = n
    kids = []
    n += 1
    for i in range(2):
        k, kon, koff = n, n + 1, n + 2
        objs[k] = ("<< /Type /Annot /Subtype /Widget /Parent %d 0 R /Rect [%d 600 %d 618] /P 4 0 R /F 4 /AS /Off "
                   "/AP << /N << /%d %d 0 R /Off %d 0 R >> >> >>" % (parent, 100 + 40 * i, 118 + 40 * i, i, kon, koff))
        objs[kon] = xobject("0 g 4 4 10 10 re f")
        objs[koff] = xobject("")
        kids.append(k)
        annots.append(k)
        n += 3
    return parent, kids


def limits():
    fields = [
        ("ref", "Reference", "/MaxLen 20"),
        ("ssn", "Employee's social security number", "/MaxLen 9 /Ff 16777216"),
        ("note", "Note", ""),
    ]
    objs, ids = text_form("Limits", fields)
    annots = list(ids)
    # A radio group whose buttons are keyed "0" and "1", named by /Opt.
    parent, kids = numbered_radio(objs, annots)
    objs[parent] = ("<< /FT /Btn /Ff 49152 /T (veg) /TU (Vegetable) /V /Off /Opt [(Carrot) (Potato)] /Kids [%s] >>"
                    % " ".join("%d 0 R" % k for k in kids))
    ids.append(parent)
    return finish_form("Limits", objs, ids, annots)


def options():
    # A radio group whose /Opt names its buttons (states "0" and "1") but whose widgets are
    # reached only through the page's /Annots (the parent lists no /Kids), a combo box and a
    # list box whose options are [value name] pairs, and a text field.
    objs, ids = text_form("Options", [("note", "Note", "")])
    annots = list(ids)
    parent, _ = numbered_radio(objs, annots)
    n = max(objs) + 1
    objs[parent] = "<< /FT /Btn /Ff 49152 /T (veg) /TU (Vegetable) /V /Off /Opt [(Carrot) (Potato)] >>"
    ids.append(parent)
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (country) /TU (Country) /Rect [100 560 400 578] "
               "/P 4 0 R /F 4 /DA (/Helv 10 Tf 0 g) /Opt [[(US) (United States)] [(CA) (Canada)]] /V (US) >>")
    ids.append(n)
    annots.append(n)
    n += 1
    objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Ch /T (colour) /TU (Colour) /Rect [100 480 400 540] "
               "/P 4 0 R /F 4 /DA (/Helv 10 Tf 0 g) /Opt [[(r) (Red)] [(g) (Green)]] >>")
    ids.append(n)
    annots.append(n)
    return finish_form("Options", objs, ids, annots)


# Four look-alike forms: each label either asks for one of the user's own saved values (or a
# document's total), or looks like one but asks for another person's or thing's value.
LOOKALIKE_FORMS = {
    "rental-application.pdf": [
        "Applicant name", "Co-applicant name", "Social security number", "Social security number of co-applicant",
        "Guarantor social security number", "Phone", "Landlord phone", "Reference phone", "Guarantor phone",
        "Mobile home park name", "City or town, state, and ZIP code", "Zip code of property", "State ID number",
        "Email address", "Date of birth", "Employer", "Employer phone", "State of incorporation",
        "Total number of occupants", "Total amount due", "Monthly rent",
    ],
    "medical-intake.pdf": [
        "Your name", "Date of birth", "Date of birth of parent", "Mother's social security number",
        "Father's social security number", "Social security disability", "Home phone", "Physician phone",
        "Pharmacy phone", "Next of kin phone", "Emergency contact telephone", "Postal address", "Total days absent",
        "Total miles driven", "City", "State", "ZIP code", "My e-mail",
    ],
    "w4-shape.pdf": [
        "First name and middle initial", "Your social security number", "Address",
        "City or town, state, and ZIP code", "Spouse social security number", "Total number of dependents",
        "Total hours worked", "Phone",
    ],
    "w2-shape.pdf": [
        "Employee's social security number", "Employer identification number (EIN)", "Employer's name",
        "Social security wages", "Social security tax withheld", "State wages, tips, etc.", "State income tax",
        "Employer's state ID number", "Total",
    ],
}


def lookalike_form(labels):
    fields = [("f%d" % (i + 1), label, "") for i, label in enumerate(labels)]
    objs, ids = text_form("Look-alike form", fields)
    return finish_form("Look-alike form", objs, ids, ids)


def joint_application():
    # Three parents (Applicant, CoApplicant, Emergency), each a field without a widget whose
    # kids carry the short tooltips a form maker types; then two totals that name a currency.
    groups = [
        ("Applicant", [("Name", "Name"), ("SSN", "SSN"), ("Phone", "Phone"), ("Email", "E-mail"),
                       ("DOB", "Date of birth")]),
        ("CoApplicant", [("Name", "Name"), ("SSN", "SSN"), ("Phone", "Phone"), ("Email", "E-mail"),
                         ("DOB", "Date of birth")]),
        ("Emergency", [("Name", "Name"), ("Phone", "Phone")]),
    ]
    objs = {}
    top = []
    annots = []
    n = 6
    y = 800
    for parent, kids in groups:
        pid = n
        n += 1
        kid_ids = []
        for name, tu in kids:
            objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /Parent %d 0 R /T (%s) /TU (%s) /Rect [100 %d 400 %d] "
                       "/P 4 0 R /F 4 /DA (/Helv 10 Tf 0 g) >>" % (pid, name, tu, y, y + 16))
            kid_ids.append(n)
            annots.append(n)
            n += 1
            y -= 24
        objs[pid] = "<< /T (%s) /Kids [%s] >>" % (parent, " ".join("%d 0 R" % k for k in kid_ids))
        top.append(pid)
    for name, tu in [("TotalEUR", "Total (EUR)"), ("TotalUSD", "Total (USD)"), ("TotalINR", "Total (INR)")]:
        objs[n] = ("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /TU (%s) /Rect [100 %d 400 %d] /P 4 0 R /F 4 "
                   "/DA (/Helv 10 Tf 0 g) >>" % (name, tu, y, y + 16))
        top.append(n)
        annots.append(n)
        n += 1
        y -= 24
    return finish_form("Joint application", objs, top, annots)


def empty_acroform():
    return pdf([
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        stream("BT /F1 12 Tf 20 800 Td (Nothing to fill here) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ])


if __name__ == "__main__":
    with open("application.pdf", "wb") as f:
        f.write(application())
    with open("empty-acroform.pdf", "wb") as f:
        f.write(empty_acroform())
    with open("buttons.pdf", "wb") as f:
        f.write(buttons())
    with open("flags.pdf", "wb") as f:
        f.write(flags())
    with open("lookalikes.pdf", "wb") as f:
        f.write(lookalikes())
    with open("w2-lookalikes.pdf", "wb") as f:
        f.write(w2_lookalikes())
    with open("limits.pdf", "wb") as f:
        f.write(limits())
    with open("options.pdf", "wb") as f:
        f.write(options())
    with open("joint-application.pdf", "wb") as f:
        f.write(joint_application())
    for name, labels in LOOKALIKE_FORMS.items():
        with open(name, "wb") as f:
            f.write(lookalike_form(labels))
